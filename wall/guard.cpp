// The guard against floods and abuse, off unless brimlet.cfg turns it on:
// the most entries one name may hold among the 20, the least minutes between
// two saves of one name, and a file of refused words or phrases.
//
// What it must remember (when each name last saved) is brimguard.dat in the
// wall folder, read and replaced under the wall's exclusive lock by the
// shared-file rules, so every node sees every other node's saves: one line
// per name, "seconds<TAB>name", the seconds counted from 1 January 1980 in
// local time. Names that saved longer ago than the least minutes drop out.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/clock.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"
#include <string>

namespace WallMain {

// Why the last save was refused, for the entry dialog to show: SaveWall only
// answers whether it saved, so the reason waits here until the dialog asks.
ShortStr GuardNotice;

namespace {

constexpr int MaxRemembered = 200;
constexpr int MaxWordsBytes = 16 * 1024;

// What the guard remembers, as brimguard.dat holds it when it is read under
// the wall's lock: a value of the save that reads it, never kept between.
struct GuardMemory {
    ShortStr Name[MaxRemembered];
    int64_t At[MaxRemembered]; // when that name last saved
    int Count = 0;
};

ShortStr GuardFilePath() {
    return Platform::Dos::Argument(2) + ShortStr("\\brimguard.dat");
}

// Upper case in code page 437: a to z and the accented letters that have a
// capital in it.
uint8_t Folded(uint8_t c) {
    static const uint8_t Pairs[][2] = {{0x87, 0x80}, {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E},
                                       {0x86, 0x8F}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}};
    for (const auto &p : Pairs)
        if (c == p[0]) return p[1];
    return Platform::Dos::UpCase(c);
}

ShortStr FoldedText(const ShortStr &s) {
    ShortStr out;
    for (int i = 1; i <= s.Length; i++)
        out.Append(Folded(s.At(i)));
    return out;
}

bool SameName(const ShortStr &a, const ShortStr &b) {
    return FoldedText(Trimmed(a)) == FoldedText(Trimmed(b));
}

bool Contains(const ShortStr &hay, const ShortStr &needle) {
    for (int start = 1; start + needle.Length - 1 <= hay.Length; start++) {
        bool all = true;
        for (int i = 1; i <= needle.Length && all; i++)
            all = hay.At(start + i - 1) == needle.At(i);
        if (all) return true;
    }
    return false;
}

// Seconds since 1 January 1980, local time, from the PC's calendar.
int64_t Now() {
    Platform::Pc::DateAndTime t = Platform::Pc::GetDateAndTime();
    int y = t.Year, m = t.Month;
    // Days from the civil date (the proleptic Gregorian calendar).
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.Day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 723120; // 1 January 1980 is day 0
    return days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

void ReadRemembered(GuardMemory &memory) {
    memory.Count = 0;
    Platform::Dos::TextFile file;
    if (Platform::Dos::OpenSharedText(file, GuardFilePath()) != Platform::Dos::DosOk) {
        if (Platform::Dos::IsPlanted(GuardFilePath()))
            SayPlantedAtRead(GuardFilePath(),
                             "no name's last save is known, so none is held back until a save "
                             "writes it anew");
        return;
    }
    file.Ends = Platform::Dos::LineEnds::AnyEnd;
    for (int n = 0; n < MaxRemembered; n++) {
        ShortStr line;
        if (Platform::Dos::ReadTextLine(file, line) != Platform::Dos::DosOk || line.Empty()) break;
        int64_t at = 0;
        int i = 1;
        for (; i <= line.Length && line.At(i) >= '0' && line.At(i) <= '9'; i++)
            at = at * 10 + (line.At(i) - '0');
        if (i > line.Length || line.At(i) != '\t') continue;
        memory.Name[memory.Count] = After(line, i);
        memory.At[memory.Count++] = at;
    }
    Platform::Dos::CloseText(file);
}

// The refused word or phrase text holds, or empty. A refused-words file that
// must not be honoured stops the program as every planted settings file does.
ShortStr RefusedWordIn(const ShortStr &text) {
    if (Keeping.RefusedWordsFile.Empty()) return ShortStr();
    uint8_t words[MaxWordsBytes];
    int length = 0;
    if (Platform::Dos::ReadSysopFile(Keeping.RefusedWordsFile, words, MaxWordsBytes, length) !=
        Platform::Dos::DosOk)
        return ShortStr();
    ShortStr hay = FoldedText(text), word;
    for (int at = 0; Platform::Dos::NextSysopLine(words, length, at, word);)
        if (word.At(1) != '#' && Contains(hay, FoldedText(word))) return word; // # a comment
    return ShortStr();
}

} // namespace

bool GuardRefusesText(const ShortStr &text) {
    GuardNotice = ShortStr();
    if (RefusedWordIn(text).Empty()) return false;
    GuardNotice = ShortStr("Sorry, this wall does not take that One-Liner");
    return true;
}

bool GuardRefusesSave(const ShortStr (&lines)[41], const ShortStr &author) {
    GuardNotice = ShortStr();
    if (Keeping.MostEntries > 0) {
        int held = 0;
        for (int n = 1; n <= WallEntryCount; n++)
            if (!EntryAbsent(lines, n) && SameName(lines[2 * n - 1], author)) held++;
        if (held >= Keeping.MostEntries) {
            GuardNotice = ShortStr("Sorry, you have ") + Platform::Dos::DecimalText(held) +
                          ShortStr(held == 1 ? " One-Liner" : " One-Liners") +
                          ShortStr(" on the wall already");
            return true;
        }
    }
    if (Keeping.LeastMinutes > 0) {
        GuardMemory memory;
        ReadRemembered(memory);
        int64_t now = Now();
        for (int i = 0; i < memory.Count; i++) {
            int64_t since = now - memory.At[i];
            if (SameName(memory.Name[i], author) && since >= 0 &&
                since < int64_t(Keeping.LeastMinutes) * 60) {
                int64_t wait = (int64_t(Keeping.LeastMinutes) * 60 - since + 59) / 60;
                GuardNotice = ShortStr("Sorry, one One-Liner every ") +
                              Platform::Dos::DecimalText(Keeping.LeastMinutes) +
                              ShortStr(" minutes: try again in ") +
                              Platform::Dos::DecimalText(long(wait)) +
                              ShortStr(wait == 1 ? " minute" : " minutes");
                return true;
            }
        }
    }
    return false;
}

void RememberSave(const ShortStr &author) {
    if (Keeping.LeastMinutes <= 0) return;
    GuardMemory memory;
    ReadRemembered(memory);
    int64_t now = Now(), window = int64_t(Keeping.LeastMinutes) * 60;
    ShortStr lines[MaxRemembered];
    int count = 0;
    ShortStr name = Trimmed(author);
    lines[count++] = Platform::Dos::DecimalText(long(now)) + ShortStr("\t") + name;
    for (int i = 0; i < memory.Count && count < MaxRemembered; i++) {
        int64_t since = now - memory.At[i];
        if (since < 0 || since >= window || SameName(memory.Name[i], name)) continue;
        lines[count++] =
            Platform::Dos::DecimalText(long(memory.At[i])) + ShortStr("\t") + memory.Name[i];
    }
    // What the guard remembers never stops a save that is already in place;
    // a file that cannot be written is said in the log.
    const char *const without = "the guard cannot remember this save, and holds no name back";
    Platform::Dos::TextFile file;
    bool planted = Platform::Dos::IsPlanted(GuardFilePath());
    int err = BeginReplaceBeside(file, GuardFilePath(), without);
    for (int i = 0; i < count && err == Platform::Dos::DosOk; i++)
        err = Platform::Dos::WriteTextLine(file, lines[i]);
    if (err == Platform::Dos::DosOk)
        err = Platform::Dos::FinishReplaceText(file);
    else
        Platform::Dos::AbandonReplaceText(file);
    if (err != Platform::Dos::DosOk && !planted) // a planted name is said already
        Platform::Pc::WriteStopLine("brimlet: Error writing " +
                                    Platform::Dos::HostPath(GuardFilePath()) + ": DOS error " +
                                    std::to_string(err) + "; " + without);
}

} // namespace WallMain
