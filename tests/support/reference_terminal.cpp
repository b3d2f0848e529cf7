/*
 * Feed turns the caller's bytes into UTF-8 for libvterm, and At turns one cell of its screen back
 * into a PC character and attribute. CompareScreens, CopyReferenceScreen and DescribeDifferences
 * read the reference through At and address snapshots as rows of 80 two-byte cells. The filter
 * state lives in the object, so an escape sequence may be split between two calls of Feed.
 */
#include "tests/support/reference_terminal.h"
#include "platform/cp437/cp437.h"
#include <cstdio>
#include <vterm.h>

namespace TestSupport {

namespace {

// ANSI colour number to PC colour number: red and blue change places.
int PcColour(int ansi) {
    // Bit 0 moves to bit 2 and bit 2 to bit 0, while green stays: ANSI 1 (red) gives 4, ANSI 3
    // (yellow) gives 2 | 4 = 6.
    return (ansi & 2) | (ansi & 1) << 2 | (ansi & 4) >> 2;
}

bool IsBlank(int ch) {
    return ch == 0x00 || ch == 0x20 || ch == 0xFF;
}

} // namespace

ReferenceTerminal::ReferenceTerminal(int rows, int columns, ReferenceOptions options)
    : Options(options), RowCount(rows), ColumnCount(columns) {
    Vt = vterm_new(rows, columns);
    // Feed sends the glyphs above 7Fh as multi-byte UTF-8, so libvterm has to decode it.
    vterm_set_utf8(Vt, 1);
    // The screen belongs to Vt and goes with it in vterm_free, so the destructor has nothing else
    // to release.
    Screen = vterm_obtain_screen(Vt);
    vterm_screen_reset(Screen, 1);
}

ReferenceTerminal::~ReferenceTerminal() {
    vterm_free(Vt);
}

void ReferenceTerminal::Push(std::string_view utf8) {
    if (!utf8.empty()) vterm_input_write(Vt, utf8.data(), utf8.size());
}

void ReferenceTerminal::Feed(std::string_view bytes) {
    std::string out;
    for (char byte : bytes) {
        uint8_t b = uint8_t(byte);
        // Only "[" opens a sequence with parameters; after another byte the filter is back in
        // text. CsiText is emptied here so that the last sequence's parameters can't count for
        // this one.
        if (FilterState == 1) { // the byte after ESC
            out += char(b);
            FilterState = b == '[' ? 2 : 0;
            CsiText.clear();
            continue;
        }
        if (FilterState == 2) { // parameters, intermediates, then the final byte
            out += char(b);
            if (b >= 0x40 && b <= 0x7E) {
                // Homing is added after the final byte, when the clear itself is complete. The
                // parameters must be exactly "2": ESC[2J goes out as ESC[2J ESC[H, while ESC[J and
                // ESC[0J pass unchanged.
                if (b == 'J' && CsiText == "2" && Options.HomeOnClear) out += "\x1b[H";
                FilterState = 0;
            } else if (b >= 0x20) {
                CsiText += char(b);
            }
            continue;
        }
        if (b == 0x1B) {
            out += char(b);
            FilterState = 1;
            continue;
        }
        // Tested after the escape states, so HomeOnClear works for a UTF-8 terminal as well.
        if (Options.Utf8) { // a UTF-8 terminal takes every other byte as it comes
            out += char(b);
            continue;
        }
        switch (b) {
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0D: out += char(b); break;
        case 0x0C: out += "\x1b[2J\x1b[H"; break;
        case 0x00: break;
        // The converter's result is the length, as utf8 has no closing NUL. append reads the
        // buffer after its arguments are evaluated, so the glyph is already there.
        default: char utf8[4]; out.append(utf8, size_t(Platform::Cp437::Cp437ToUtf8(b, utf8)));
        }
    }
    Push(out);
}

ReferenceCell ReferenceTerminal::At(int row, int col) const {
    VTermScreenCell cell;
    VTermPos pos{row - 1, col - 1};
    vterm_screen_get_cell(Screen, pos, &cell);
    ReferenceCell r{0x20, 0};
    // An empty cell has only chars[0] set (to 0); a combined character has more.
    if (cell.chars[0] == 0) {
        r.Char = 0x20;
    } else {
        // A character with a combining mark is reported as negative even if its base has a glyph,
        // since no single byte shows both. A euro sign comes out as -20ACh.
        int b = Platform::Cp437::UnicodeToCp437(cell.chars[0]);
        r.Char = (b >= 0 && cell.chars[1] == 0) ? b : -int(cell.chars[0]);
    }

    int fg, bg;
    // Of the indexes 0-15 the low three bits are a colour and bit 3 is brightness: 9 (bright red)
    // becomes 4 | 8 = 0Ch. Bold sets the same bit, so bold default text is 0Fh.
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg))
        fg = 7;
    else if (VTERM_COLOR_IS_INDEXED(&cell.fg) && cell.fg.indexed.idx < 16)
        fg = PcColour(cell.fg.indexed.idx & 7) | (cell.fg.indexed.idx & 8);
    else
        fg = -1;
    if (fg >= 0 && cell.attrs.bold) fg |= 8;
    // A PC attribute has three background bits, bit 7 being blink, so an index of 8 or more has no
    // counterpart and makes the whole attribute -1.
    if (VTERM_COLOR_IS_DEFAULT_BG(&cell.bg))
        bg = 0;
    else if (VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx < 8)
        bg = PcColour(cell.bg.indexed.idx);
    else
        bg = -1;
    if (fg < 0 || bg < 0) {
        r.Attr = -1;
        return r;
    }
    // Reverse video exchanges the colours but leaves brightness with the
    // foreground, as a PC's attribute byte does.
    if (cell.attrs.reverse) {
        // Bright white on blue (fg 0Fh, bg 1) becomes fg 8 | 1 = 9 on bg 7, attribute 79h.
        int low = fg & 7;
        fg = (fg & 8) | bg;
        bg = low;
    }
    r.Attr = fg | bg << 4 | (cell.attrs.blink ? 0x80 : 0);
    return r;
}

std::string ReferenceTerminal::TakeAnswers() {
    std::string answers;
    char buf[256];
    size_t n;
    // Reads until nothing is left, so answers longer than buf arrive whole and don't turn up again
    // in the next call.
    while ((n = vterm_output_read(Vt, buf, sizeof buf)) > 0)
        answers.append(buf, n);
    return answers;
}

void ReferenceTerminal::CursorPosition(int &row, int &col) const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(Vt), &pos);
    row = pos.row + 1;
    col = pos.col + 1;
}

std::vector<CellDifference> CompareScreens(const ReferenceTerminal &reference,
                                           const uint8_t *snapshot, int rows) {
    std::vector<CellDifference> out;
    for (int row = 1; row <= rows && row <= reference.Rows(); row++) {
        for (int col = 1; col <= 80 && col <= reference.Columns(); col++) {
            // Row 2, column 1 is at (80 + 0) * 2 = 160, with its attribute at 161.
            uint8_t ch = snapshot[((row - 1) * 80 + col - 1) * 2];
            uint8_t attr = snapshot[((row - 1) * 80 + col - 1) * 2 + 1];
            ReferenceCell ref = reference.At(row, col);
            // A colour without a PC attribute differs even on a blank. NUL with 07h matches a
            // space with 0Fh, both on black, but not a space with 17h.
            bool same;
            if (ref.Attr < 0)
                same = false;
            else if (IsBlank(ch) && ref.Char >= 0 && IsBlank(ref.Char))
                same = (attr & 0x70) == (ref.Attr & 0x70);
            else
                same = ch == ref.Char && attr == ref.Attr;
            if (!same) out.push_back(CellDifference{row, col, ch, attr, ref});
        }
    }
    return out;
}

void CopyReferenceScreen(const ReferenceTerminal &reference, uint8_t *snapshot) {
    // Fills 25 rows of 80 cells whatever the reference's size, so snapshot must have room for
    // 4,000 bytes.
    for (int row = 1; row <= 25; row++)
        for (int col = 1; col <= 80; col++) {
            uint8_t *cell = &snapshot[((row - 1) * 80 + col - 1) * 2];
            cell[0] = ' ';
            cell[1] = 0x07;
            if (row > reference.Rows() || col > reference.Columns()) continue;
            ReferenceCell r = reference.At(row, col);
            cell[0] = r.Char >= 0 ? uint8_t(r.Char) : '?';
            // A colour without a PC attribute becomes 4Fh, bright white on red.
            cell[1] = r.Attr >= 0 ? uint8_t(r.Attr) : 0x4F;
        }
}

std::string DescribeDifferences(const std::vector<CellDifference> &differences,
                                const ReferenceTerminal &reference, const uint8_t *snapshot,
                                size_t max) {
    std::string s;
    char line[160];
    snprintf(line, sizeof line, "%zu cells differ (ours = local screen, ref = libvterm):\n",
             differences.size());
    s += line;
    for (size_t i = 0; i < differences.size() && i < max; i++) {
        const auto &d = differences[i];
        snprintf(line, sizeof line, "  row %d col %d: ours %02Xh attr %02Xh, ref ", d.Row, d.Col,
                 d.OurChar, d.OurAttr);
        s += line;
        // A negative Char holds the Unicode value, so the sign is turned back for printing.
        if (d.Reference.Char >= 0)
            snprintf(line, sizeof line, "%02Xh", d.Reference.Char);
        else
            snprintf(line, sizeof line, "U+%04X", -d.Reference.Char);
        s += line;
        if (d.Reference.Attr >= 0)
            snprintf(line, sizeof line, " attr %02Xh\n", d.Reference.Attr);
        else
            snprintf(line, sizeof line, " (colour not a PC colour)\n");
        s += line;
    }
    // The rows involved, as text, for a quick look.
    int lastRow = 0;
    // Covers the same first max entries as the list above. Comparing with the previous row is
    // enough because CompareScreens reports row by row: cells in rows 3, 3 and 5 print rows 3 and
    // 5 once.
    for (size_t i = 0; i < differences.size() && i < max; i++) {
        int row = differences[i].Row;
        if (row == lastRow) continue;
        lastRow = row;
        std::string ours, ref;
        for (int col = 1; col <= 80; col++) {
            uint8_t ch = snapshot[((row - 1) * 80 + col - 1) * 2];
            ours += (ch >= 0x20 && ch < 0x7F) ? char(ch) : '.';
            int r = reference.At(row, col).Char;
            ref += (r >= 0x20 && r < 0x7F) ? char(r) : '.';
        }
        snprintf(line, sizeof line, "  ours %2d |%s|\n", row, ours.c_str());
        s += line;
        snprintf(line, sizeof line, "  ref  %2d |%s|\n", row, ref.c_str());
        s += line;
    }
    return s;
}

} // namespace TestSupport
