// The caller's terminal, played by libvterm: every byte the caller receives
// goes in, and its screen comes out as PC cells (code page 437 character and
// attribute) to compare with the door's local screen.
//
// The bytes are code page 437, as a BBS caller's terminal takes them: each
// glyph byte is handed to libvterm as the Unicode character it shows. The
// controls BEL, BS, TAB, LF, CR and ESC stay controls; NUL is padding and is
// dropped; the other control bytes and 7Fh show their PC glyphs. ESC[2J also
// homes the cursor and FF clears and homes, as on PC and BBS terminals.
//
// Other terminals a caller may have are settings: an xterm-like terminal that
// clears without moving the cursor (HomeOnClear off, libvterm's own way), one
// that takes the bytes as UTF-8 (Utf8), and one that answers requests such as
// the cursor position report (its answers collected for TakeAnswers).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace TestSupport {

struct ReferenceCell {
    int Char; // code page 437 byte, or -(Unicode value) when it has no CP437 glyph
    int Attr; // PC attribute, or -1 for a colour outside the 16 PC colours
};

struct ReferenceOptions {
    bool HomeOnClear = true; // ESC[2J homes the cursor, as on PC and BBS terminals
    bool Utf8 = false;       // the bytes are UTF-8 text, passed as they come
};

class ReferenceTerminal {
  public:
    explicit ReferenceTerminal(int rows = 24, int columns = 80, ReferenceOptions options = {});
    ~ReferenceTerminal();
    ReferenceTerminal(const ReferenceTerminal &) = delete;
    ReferenceTerminal &operator=(const ReferenceTerminal &) = delete;

    void Feed(std::string_view bytes);
    ReferenceCell At(int row, int col) const; // 1-based
    int Rows() const { return RowCount; }
    int Columns() const { return ColumnCount; }
    void CursorPosition(int &row, int &col) const; // 1-based
    // What the terminal has sent back since the last call (answers to
    // requests such as ESC[6n), oldest first.
    std::string TakeAnswers();

  private:
    void Push(std::string_view utf8);
    ReferenceOptions Options;
    VTerm *Vt;
    VTermScreen *Screen;
    int RowCount, ColumnCount;
    int FilterState = 0; // 0 text, 1 after ESC, 2 in a CSI sequence
    std::string CsiText;
};

// One cell where the two screens differ (1-based position).
struct CellDifference {
    int Row, Col;
    uint8_t OurChar, OurAttr;
    ReferenceCell Reference;
};

// Compares rows 1..rows of a snapshot (80 columns, character then attribute)
// with the reference screen. A cell matches when the character and the
// attribute are the same; blank cells (NUL, space, FFh) on both sides compare
// by background alone, since neither foreground nor blink shows on a blank.
std::vector<CellDifference> CompareScreens(const ReferenceTerminal &reference,
                                           const uint8_t *snapshot, int rows = 24);

// The reference screen in snapshot form (rows beyond the reference blank,
// characters without a CP437 glyph as "?"), for pictures of what it showed.
void CopyReferenceScreen(const ReferenceTerminal &reference, uint8_t *snapshot);

// A readable account of the differences (at most max of them), with the rows
// of both screens where they occur.
std::string DescribeDifferences(const std::vector<CellDifference> &differences,
                                const ReferenceTerminal &reference, const uint8_t *snapshot,
                                size_t max = 12);

} // namespace TestSupport
