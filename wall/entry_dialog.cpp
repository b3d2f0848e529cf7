// The one-liner entry dialog: the text, then the signature (an alias or the
// caller's name from the drop file), then the save. An empty one-liner
// cancels the dialog and leaves the wall file untouched.
#include "door/door_io.h"
#include "platform/pc/clock.h"
#include "wall/keeping.h"
#include "wall/panel_texts.h"
#include "wall/wall_main.h"

namespace WallMain {

using DoorIO::GotoRowCol;
using DoorIO::Print;
using DoorIO::SetColour;

namespace {

constexpr int OneLinerWidth = 53;
constexpr int AuthorWidth = 20;
constexpr uint16_t LongNameNoticeMs = 2500;

ShortStr Field(int width) {
    return ShortStr("[") + Spaces(width) + ShortStr("]");
}

ShortStr Letter(char c) {
    ShortStr s;
    s.Append(uint8_t(c));
    return s;
}

void AskAlias() {
    do {
        GotoRowCol(13, 10);
        SetColour(15, 0);
        Print(Padded(0, "Enter your ALIAS to use", 39)); // covers the question
        GotoRowCol(14, 9);
        Print(Field(AuthorWidth));
        GotoRowCol(14, 10);
        SetColour(11, 0);
        EntryAuthor = DoorIO::EditLine(AuthorWidth, ShortStr());
    } while (EntryAuthor.Empty());
}

ShortStr DropFileName() {
    return DropLines[7] + ShortStr(" ") + DropLines[8];
}

} // namespace

void EnterOneLiner() {
    RedrawAfterEntry = true;
    ClearPanel();
    SetColour(15, 0);
    GotoRowCol(10, 10);
    Print(ShortStr("Enter Your One-Liner"));
    GotoRowCol(11, 9);
    Print(Field(OneLinerWidth));
    GotoRowCol(11, 10);
    SetColour(11, 0);
    EntryText = DoorIO::EditLine(OneLinerWidth, ShortStr());
    EntryMade = !EntryText.Empty();
    if (!EntryMade) return;

    SetColour(15, 0);
    GotoRowCol(13, 10);
    Print(ShortStr("Would you like to enter a ALIAS or use your real name? (a/R)"));
    GotoRowCol(14, 9);
    SetColour(15, 0);
    Print(Letter('['));
    SetColour(11, 0);
    Print(Letter('R'));
    SetColour(15, 0);
    Print(Letter(']'));
    GotoRowCol(14, 10);
    SetColour(11, 0);
    MenuKey = DoorIO::WaitKey(); // the echo lands on the R between the brackets

    if (MenuKey == 'a' || MenuKey == 'A') {
        AskAlias();
    } else {
        // R, Enter and any other key take the marked default, the name the BBS
        // knows, so an entry is never saved without an author.
        EntryAuthor = DropFileName();
    }

    if (EntryAuthor.Length > AuthorWidth) {
        GotoRowCol(18, 1);
        SetColour(14, 0);
        Print(ShortStr("Your name was to long, using Firstname Only"));
        Platform::Pc::Delay(LongNameNoticeMs);
        // A first name alone may still be longer than the field; it is kept
        // whole. Without one, the last name alone stands where the notice
        // says the first name goes, rather than an empty author.
        EntryAuthor = !DropLines[7].Empty() ? DropLines[7] : DropLines[8];
    }

    if (!SaveWall(EntryAuthor, EntryText)) {
        // The sysop's guard refused it: one line saying why, where the long
        // name notice stands, then the menu as after a cancelled entry.
        GotoRowCol(18, 1);
        SetColour(14, 0);
        Print(GuardNotice);
        Platform::Pc::Delay(LongNameNoticeMs);
        ClearPanel();
        EntryMade = false;
    }
}

} // namespace WallMain
