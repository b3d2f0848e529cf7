// The machine's firmware: a VGA BIOS in 80x25 colour text (mode 3), the
// equipment list, the serial BIOS, the AT system services, and the few DOS
// and multiplex services the program asks for, on plain DOS with no
// multitasker. Each handler changes only the registers the real service
// returns; everything else comes back as it went in.
#include "platform/pc/firmware.h"
#include "platform/pc/bios_data_area.h"
#include "platform/pc/clock.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "platform/pc/idle_wait.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"

namespace Platform::Pc {

namespace {

constexpr uint16_t BiosSegment = 0xF000;
constexpr uint16_t DummyIret = 0xFF53; // where a PC BIOS points the vectors it does not serve
constexpr uint8_t IretOpcode = 0xCF;

// Equipment list: a diskette drive, a coprocessor, initial video mode 80x25
// colour (bits 4-5 = 10b), one diskette drive; the serial port count is added
// from the wiring.
constexpr uint16_t EquipmentBase = 0x0023;

constexpr uint16_t ComBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// Line status bits of an idle UART: transmit holding and shift registers empty.
constexpr uint8_t LineThre = 0x20, LineTsre = 0x40;
// Modem status: clear to send and data set ready, present whenever a device is wired.
constexpr uint8_t ModemCts = 0x10, ModemDsr = 0x20;

// Entry points of the BIOS services, at the addresses a PC BIOS uses.
struct VectorEntry {
    uint8_t Vector;
    uint16_t Offset;
};
constexpr VectorEntry BiosEntries[] = {
    {0x05, 0xFF54}, {0x08, 0xFEA5}, {0x09, 0xE987}, {0x0E, 0xEF57}, {0x10, 0xF065},
    {0x11, 0xF84D}, {0x12, 0xF841}, {0x13, 0xEC59}, {0x14, 0xE739}, {0x15, 0xF859},
    {0x16, 0xE82E}, {0x17, 0xEFD2}, {0x19, 0xE6F2}, {0x1A, 0xFE6E},
};
// DOS's own vectors (20h-2Fh) get entries of their own in a block of the
// BIOS segment, 16 bytes apart.
constexpr uint16_t DosEntryBase = 0xD000;

// The screen size the data area gives, within what the text memory can hold:
// 1-132 columns (0 reads as 80), 8-66 rows. A row count below 8 is a BIOS
// that does not keep the byte (CGA, MDA), whose screen has 25 rows.
uint16_t ScreenColumnCount() {
    uint16_t cols = ReadMemoryWord(BiosDataSegment, BdaColumns);
    return cols == 0 || cols > 132 ? 80 : cols;
}

uint16_t ScreenRowCount() {
    uint16_t rows = uint16_t(ReadMemoryByte(BiosDataSegment, BdaRowsMinus1) + 1);
    return rows < 8 || rows > 66 ? 25 : rows;
}

// Offset of a display page in text memory: pages are PageSize bytes apart.
uint16_t PageOffset(uint8_t page) {
    return uint16_t((page & 7) * ReadMemoryWord(BiosDataSegment, BdaPageSize));
}

uint16_t TextSegment() {
    return TextSegmentForMode(ReadMemoryByte(BiosDataSegment, BdaVideoMode));
}

uint16_t CellOffset(uint8_t page, uint16_t col, uint16_t row) {
    return uint16_t(PageOffset(page) + (row * ScreenColumnCount() + col) * 2);
}

// Scrolls the rectangle of page 0 up (or down) by lines; lines 0, or at least
// the rectangle's height, blanks it. The rectangle is clipped to the screen,
// and crossed corners do nothing, so no byte outside the page changes.
void ScrollRect(Registers &r, bool up) {
    int cols = ScreenColumnCount(), rows = ScreenRowCount();
    int left = r.CL, top = r.CH, right = r.DL, bottom = r.DH;
    if (right >= cols) right = cols - 1;
    if (bottom >= rows) bottom = rows - 1;
    if (left > right || top > bottom) return;
    int height = bottom - top + 1;
    int lines = r.AL;
    if (lines == 0 || lines > height) lines = height;
    uint32_t base = LinearAddress(TextSegment(), PageOffset(0));
    uint32_t rowBytes = uint32_t(cols) * 2, width = uint32_t(right - left + 1);
    auto at = [&](int col, int row) { return base + uint32_t(row) * rowBytes + uint32_t(col) * 2; };
    uint16_t blank = uint16_t(r.BH << 8 | 0x20);
    if (width == uint32_t(cols)) {
        // Whole rows lie in one run of memory: one move and one fill.
        uint32_t kept = uint32_t(height - lines) * rowBytes;
        int keptTop = up ? top : top + lines, blankTop = up ? bottom - lines + 1 : top;
        if (kept > 0) MoveMemoryLinear(at(0, keptTop), at(0, up ? top + lines : top), kept);
        FillMemoryWordsLinear(at(0, blankTop), blank, uint32_t(lines) * width);
        return;
    }
    if (up) {
        for (int row = top; row + lines <= bottom; row++)
            MoveMemoryLinear(at(left, row), at(left, row + lines), width * 2);
        for (int row = bottom - lines + 1; row <= bottom; row++)
            FillMemoryWordsLinear(at(left, row), blank, width);
    } else {
        for (int row = bottom; row - lines >= top; row--)
            MoveMemoryLinear(at(left, row), at(left, row - lines), width * 2);
        for (int row = top; row < top + lines; row++)
            FillMemoryWordsLinear(at(left, row), blank, width);
    }
}

void SetCursor(uint8_t page, uint8_t col, uint8_t row) {
    WriteMemoryByte(BiosDataSegment, uint16_t(BdaCursorPos + (page & 7) * 2), col);
    WriteMemoryByte(BiosDataSegment, uint16_t(BdaCursorPos + (page & 7) * 2 + 1), row);
}

uint8_t CursorColOf(uint8_t page) {
    return ReadMemoryByte(BiosDataSegment, uint16_t(BdaCursorPos + (page & 7) * 2));
}
uint8_t CursorRowOf(uint8_t page) {
    return ReadMemoryByte(BiosDataSegment, uint16_t(BdaCursorPos + (page & 7) * 2 + 1));
}

// Writes count copies of a character (and attribute, unless keepAttr) from the
// cursor on, leaving the cursor where it is. The run goes on into the next
// rows but stops at the end of the page.
void WriteAtCursor(const Registers &r, bool keepAttr) {
    uint8_t page = r.BH & 7;
    uint32_t cols = ScreenColumnCount(), rows = ScreenRowCount();
    uint32_t col = CursorColOf(page), row = CursorRowOf(page);
    if (col >= cols || row >= rows) return;
    uint32_t cell = row * cols + col, end = cols * rows;
    uint16_t seg = TextSegment();
    for (uint32_t n = 0; n < r.CX && cell < end; n++, cell++) {
        uint16_t off = uint16_t(PageOffset(page) + cell * 2);
        WriteMemoryByte(seg, off, r.AL);
        if (!keepAttr) WriteMemoryByte(seg, uint16_t(off + 1), r.BL);
    }
}

void SetVector(uint8_t vector, uint16_t segment, uint16_t offset) {
    WriteMemoryWord(0, uint16_t(vector * 4), offset);
    WriteMemoryWord(0, uint16_t(vector * 4 + 2), segment);
}

// A date DOS would accept in function 2Bh.
bool ValidDate(uint16_t year, uint8_t month, uint8_t day) {
    static const uint8_t Days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1) return false;
    if (day > Days[month - 1]) return false;
    bool leap = year % 4 == 0; // exact for 1980-2099
    return !(month == 2 && day == 29 && !leap);
}

uint8_t LineStatus(SerialDevice &port) {
    return uint8_t(LineThre | LineTsre | (port.DataReady() ? LineDataReady : 0));
}

// The line status without a look at the line: a send is answered from what
// has already been received, so sending costs no read of the line per byte.
uint8_t QueuedLineStatus(SerialDevice &port) {
    return uint8_t(LineThre | LineTsre | (port.DataQueued() ? LineDataReady : 0));
}

uint8_t ModemStatus(SerialDevice &port) {
    return uint8_t(ModemCts | ModemDsr | (port.Carrier() ? ModemCarrier : 0));
}

SerialDevice *PortFor(uint16_t dx) {
    if (dx >= MaxSerialPorts) return nullptr;
    return CurrentMachine().Serial[dx].get();
}

void IgnoreInterrupt(Registers &) {}

// The BIOS segment's bytes: an IRET at each entry point and at the dummy
// vector target, zero elsewhere. Written into a page of the image when the
// page is first written (a session at most reads a few of them).
bool IsBiosEntry(uint16_t offset) {
    if (offset == DummyIret) return true;
    for (const VectorEntry &e : BiosEntries)
        if (e.Offset == offset) return true;
    return offset >= DosEntryBase && offset < DosEntryBase + 16 * 16 && offset % 16 == 0;
}

uint8_t BiosByte(uint32_t linear) {
    return IsBiosEntry(uint16_t(linear - LinearAddress(BiosSegment, 0))) ? IretOpcode : 0;
}

void WriteBiosPage(uint8_t *page, uint32_t linear) {
    for (uint32_t i = 0; i < 4096; i++)
        if (BiosByte(linear + i)) page[i] = IretOpcode;
}

constexpr PageContent BiosContent{WriteBiosPage, BiosByte};

// A blank page of text memory: spaces in light grey on black.
void WriteBlankTextPage(uint8_t *page, uint32_t) {
    for (int i = 0; i < 4096; i += 2) {
        page[i] = 0x20;
        page[i + 1] = 0x07;
    }
}

uint8_t BlankTextByte(uint32_t linear) {
    return linear % 2 ? 0x07 : 0x20;
}

constexpr PageContent BlankTextContent{WriteBlankTextPage, BlankTextByte};

} // namespace

void VideoBios(Registers &r) {
    switch (r.AH) {
    case 0x01: // set cursor shape
        WriteMemoryWord(BiosDataSegment, BdaCursorShape, r.CX);
        break;
    case 0x02: // set cursor position
        SetCursor(r.BH, r.DL, r.DH);
        break;
    case 0x03: // read cursor position and shape
        r.DL = CursorColOf(r.BH);
        r.DH = CursorRowOf(r.BH);
        r.CX = ReadMemoryWord(BiosDataSegment, BdaCursorShape);
        break;
    case 0x05: // select active page
        if (r.AL < 8) {
            WriteMemoryByte(BiosDataSegment, BdaActivePage, r.AL);
            WriteMemoryWord(BiosDataSegment, BdaPageStart, PageOffset(r.AL));
        }
        break;
    case 0x06: ScrollRect(r, true); break;
    case 0x07: ScrollRect(r, false); break;
    case 0x08: { // read character and attribute at cursor
        uint8_t page = r.BH & 7;
        uint16_t col = CursorColOf(page), row = CursorRowOf(page);
        r.AX = ReadMemoryWord(TextSegment(), CellOffset(page, col, row));
        break;
    }
    case 0x09: // write character and attribute at cursor, CX times
        WriteAtCursor(r, false);
        break;
    case 0x0A: // write character only at cursor, CX times
        WriteAtCursor(r, true);
        break;
    case 0x0F: // get video mode
        r.AH = uint8_t(ScreenColumnCount());
        r.AL = ReadMemoryByte(BiosDataSegment, BdaVideoMode);
        r.BH = ReadMemoryByte(BiosDataSegment, BdaActivePage);
        break;
    case 0x11:
        if (r.AL == 0x30) { // font information
            r.CX = ReadMemoryWord(BiosDataSegment, BdaCharHeight);
            r.DL = ReadMemoryByte(BiosDataSegment, BdaRowsMinus1);
            r.ES = 0xC000;
            r.BP = 0x0100;
        }
        break;
    case 0x12:
        if (r.BL == 0x10) { // EGA information: colour mode, 256 KB
            r.BH = 0x00;
            r.BL = 0x03;
            r.CH = 0x00;
            r.CL = 0x09;
        }
        break;
    case 0x1A:
        if (r.AL == 0x00) { // display combination: VGA with analog colour display
            r.AL = 0x1A;
            r.BL = 0x08;
            r.BH = 0x00;
        }
        break;
    default: break;
    }
}

void EquipmentList(Registers &r) {
    r.AX = ReadMemoryWord(BiosDataSegment, BdaEquipment);
}

void SerialBios(Registers &r) {
    SerialDevice *port = PortFor(r.DX);
    switch (r.AH) {
    case 0x00: // initialise: the port is used as it is; report its status
    case 0x03: // status
        if (port) {
            r.AH = LineStatus(*port);
            r.AL = ModemStatus(*port);
        } else {
            r.AH = 0;
            r.AL = 0;
        }
        break;
    case 0x01: { // send AL; the status says what has come in so far
        bool sent = port && port->Send(r.AL);
        uint8_t status = port ? QueuedLineStatus(*port) : 0;
        r.AH = uint8_t(sent ? status : LineTimeout | status);
        break;
    }
    case 0x02: // receive into AL; time-out at once when nothing has arrived
        if (port && port->DataReady()) {
            r.AL = port->Receive();
            NoteInputHandedOver();
            r.AH = uint8_t(LineStatus(*port) & ~LineDataReady);
        } else {
            r.AL = 0;
            r.AH = uint8_t(LineTimeout | (port ? LineStatus(*port) : 0));
        }
        break;
    default: break;
    }
}

// AT system services: none of the multitasker calls are served on a plain PC,
// so every function answers "not supported" with the carry set and AH = 86h.
void SystemServices(Registers &r) {
    r.AH = 0x86;
    r.Flags |= CarryFlag;
}

void DosServices(Registers &r) {
    switch (r.AH) {
    case 0x25: // set interrupt vector AL to DS:DX
        SetVector(r.AL, r.DS, r.DX);
        break;
    case 0x2B: // set date: the date cannot be changed here; an invalid one is refused
        r.AL = ValidDate(r.CX, r.DH, r.DL) ? 0x00 : 0xFF;
        break;
    case 0x2C: { // get time
        TimeOfDay t = GetTimeOfDay();
        r.CH = uint8_t(t.Hour);
        r.CL = uint8_t(t.Minute);
        r.DH = uint8_t(t.Second);
        r.DL = uint8_t(t.Hundredths);
        break;
    }
    case 0x30: // DOS version 6.22, OEM code FFh, no user serial number
        r.AL = 6;
        r.AH = 22;
        r.BH = 0xFF;
        r.BL = 0;
        r.CX = 0;
        break;
    case 0x35: // get interrupt vector AL into ES:BX
        r.BX = ReadMemoryWord(0, uint16_t(r.AL * 4));
        r.ES = ReadMemoryWord(0, uint16_t(r.AL * 4 + 2));
        break;
    case 0x4C: // terminate with return code AL
        Halt(r.AL);
    default: // a function this DOS does not know answers AL = 0
        r.AL = 0;
        break;
    }
}

// DOS idle: the program has nothing to do, so give the time back by waiting
// for input, until the program's next moment of interest (SetIdleWaitLimit)
// or else about a timer tick; input still ends the wait at once.
void DosIdle(Registers &) {
    IdleWait(50);
}

// Multiplex: no Windows, task switcher or other resident program answers, so
// every call comes back unchanged (AL stays 00h for 1600h, 80h for 1680h).
void Multiplex(Registers &) {}

void StartFirmware() {
    ClearMemory();
    Machine &m = CurrentMachine();

    int ports = 0;
    for (int i = 0; i < 4; i++) {
        if (!m.Serial[i]) continue;
        // The BIOS lists the ports it found without gaps.
        WriteMemoryWord(BiosDataSegment, uint16_t(BdaComBase + ports * 2), ComBases[i]);
        ports++;
    }
    WriteMemoryWord(BiosDataSegment, BdaEquipment, uint16_t(EquipmentBase | ports << 9));
    WriteMemoryWord(BiosDataSegment, BdaMemoryKb, 640);
    WriteMemoryByte(BiosDataSegment, BdaVideoMode, 3);
    WriteMemoryWord(BiosDataSegment, BdaColumns, 80);
    WriteMemoryWord(BiosDataSegment, BdaPageSize, 0x1000);
    WriteMemoryWord(BiosDataSegment, BdaPageStart, 0);
    WriteMemoryWord(BiosDataSegment, BdaCursorShape, 0x0607);
    WriteMemoryByte(BiosDataSegment, BdaActivePage, 0);
    WriteMemoryWord(BiosDataSegment, BdaCrtcPort, 0x3D4);
    WriteMemoryByte(BiosDataSegment, BdaRowsMinus1, 24);
    WriteMemoryWord(BiosDataSegment, BdaCharHeight, 16);

    // A blank screen: spaces in light grey on black, on all eight pages of
    // text memory (B800:0000-7FFF). The page shown is written now; the other
    // seven hold their blanks from their first use on.
    for (uint16_t off = 0; off < 0x1000; off += 2)
        WriteMemoryWord(ColourTextSegment, off, 0x0720);
    DeferFill(LinearAddress(ColourTextSegment, 0x1000), 7, BlankTextContent);

    // Interrupt vectors, each pointing at an IRET in the BIOS segment, whose
    // 64 KiB hold their bytes from their first use on.
    DeferFill(LinearAddress(BiosSegment, 0), 16, BiosContent);
    for (int v = 0; v < 256; v++)
        SetVector(uint8_t(v), BiosSegment, DummyIret);
    for (const VectorEntry &e : BiosEntries)
        SetVector(e.Vector, BiosSegment, e.Offset);
    for (int v = 0x20; v <= 0x2F; v++)
        SetVector(uint8_t(v), BiosSegment, uint16_t(DosEntryBase + (v - 0x20) * 16));

    for (int v = 0; v < 256; v++)
        SetIntHandler(uint8_t(v), nullptr);
    SetIntHandler(0x10, VideoBios);
    SetIntHandler(0x11, EquipmentList);
    SetIntHandler(0x14, SerialBios);
    SetIntHandler(0x16, KeyboardBios);
    SetIntHandler(0x15, SystemServices);
    SetIntHandler(0x21, DosServices);
    SetIntHandler(0x28, DosIdle);
    SetIntHandler(0x2F, Multiplex);
    SetIntHandler(0xF4, IgnoreInterrupt);
}

} // namespace Platform::Pc
