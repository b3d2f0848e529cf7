/*
 * Drives doors to known points and checks the bytes and files they leave. The waiting helpers look
 * at a door's received stream through DoorRun, where a marker string shows how far the program has
 * come. The wall checks work on bytes already read: one judges the CR LF form of the whole file,
 * the other splits it and looks at its entries. The rest gives drop files as lists of lines, for
 * JoinLines to turn into bytes.
 */
#include "tests/support/door_text.h"
#include <gtest/gtest.h>
#include <set>

namespace TestSupport {

size_t Count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    // Moves on by one byte, not by the needle's length, so aa is found twice in aaa. An empty
    // needle gives hay.size() + 1.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

std::string BringNodesToTheAliasQuestion(std::vector<std::unique_ptr<DoorRun>> &doors,
                                         const std::string &wallDir) {
    for (size_t n = 0; n < doors.size(); n++) {
        DropFile drop;
        drop.FirstName = "NODE";
        drop.LastName = std::to_string(n);
        doors[n]->WriteDropFile(drop);
    }
    for (auto &d : doors)
        d->StartWithArgs({d->DropDir, wallDir});
    for (size_t n = 0; n < doors.size(); n++) {
        DoorRun &d = *doors[n];
        if (!WaitMenu(d)) return "node " + std::to_string(n) + " shows no menu" + d.Diagnostics();
        // The first e is the menu key; the rest is the one-liner, ended by CR.
        d.Send("eentry of node " + std::to_string(n) + "\r");
    }
    // A second pass, so that every door has its one-liner before any is held to the alias
    // question.
    for (size_t n = 0; n < doors.size(); n++)
        if (!doors[n]->WaitFor("(a/R)"))
            return "node " + std::to_string(n) + " asks no alias" + doors[n]->Diagnostics();
    return "";
}

bool WaitMenu(DoorRun &door, size_t n, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Count(door.Received(), MenuWait) >= n) return true;
        // Sleeps until a new menu wait comes after the bytes received so far. One that arrives
        // between Count and this call lies before the offset and is not seen, so the wait is cut
        // to 50 ms and Count looks again at the whole stream.
        door.WaitFor(MenuWait, 50ms, door.Received().size());
    }
    return false;
}

std::vector<std::string> SplitLines(const std::string &bytes) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Bytes after the last CR LF are dropped, while two CR LF in a row give an empty line.
    for (size_t cr; (cr = bytes.find("\r\n", at)) != std::string::npos; at = cr + 2)
        lines.push_back(bytes.substr(at, cr - at));
    return lines;
}

std::string JoinLines(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines)
        s += l + "\r\n";
    return s;
}

bool IsWholeWall(const std::string &bytes) {
    if (bytes == Seed + "\r\n") return true;
    int lines = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] == '\r') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
            lines++;
            // Steps over the LF of this pair, so the branch below meets only an LF without its CR.
            i++;
        } else if (bytes[i] == '\n') {
            return false;
        }
    }
    // Forty pairs could still be followed by an unfinished line, so the last two bytes must be CR
    // LF too.
    return lines == 40 && bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n";
}

void ExpectEachNodeOnce(const std::string &wall, int nodes) {
    std::vector<std::string> lines = SplitLines(wall);
    ASSERT_EQ(lines.size(), 40u);
    std::set<int> seen;
    for (int k = 0; k < nodes; k++) {
        // An entry is two lines, author then text, and the nodes' entries are expected at the top
        // in whatever order they were saved. Forty lines hold 20 entries, so nodes may be at most
        // 20.
        const std::string &author = lines[size_t(2 * k)];
        ASSERT_EQ(author.rfind("NODE ", 0), 0u) << author;
        int n = std::stoi(author.substr(5));
        EXPECT_TRUE(seen.insert(n).second) << "twice: " << author;
        EXPECT_EQ(lines[size_t(2 * k + 1)], "entry of node " + std::to_string(n));
    }
    EXPECT_EQ(seen.size(), size_t(nodes));
}

const std::vector<std::string> DorinfoLines = {
    "TEST BBS", "SYSOP", "NAME", "COM1", "38400 BAUD,N,8,1", "0", "JOHN", "SMITH",
    "TOWN",     "1",     "100",  "45"};

// DOOR32.SYS: comm type, handle, speed, BBS, record, real name, alias,
// security, minutes left, emulation, node.
std::vector<std::string> Door32Lines(const std::string &type, const std::string &handle) {
    return {type, handle, "38400", "TEST BBS 1.0", "1", "JOHN SMITH", "Johnny", "100",
            "45", "1",    "1"};
}

std::vector<std::string> DoorSysLines(bool password) {
    // The time left stands twice, as 2700 seconds and as 45 minutes; change both together.
    std::vector<std::string> lines = {"COM1:",
                                      "38400",
                                      "8",
                                      "1",
                                      "Y",
                                      "Y",
                                      "Y",
                                      "Y",
                                      "Y",
                                      "JOHN SMITH",
                                      "TOWN",
                                      "555-555-0100",
                                      "555-555-0101",
                                      "SECRET",
                                      "100",
                                      "12",
                                      "12/23/26",
                                      "2700",
                                      "45",
                                      "GR",
                                      "24",
                                      "N",
                                      "1",
                                      "1",
                                      "12/31/99",
                                      "1",
                                      "Z",
                                      "0",
                                      "0",
                                      "0",
                                      "9999",
                                      "01/01/70",
                                      "/bbs/data/",
                                      "/bbs/gen/",
                                      "SYSOP NAME",
                                      "Johnny",
                                      "00:00",
                                      "Y",
                                      "Y",
                                      "Y",
                                      "7",
                                      "0",
                                      "12/23/26",
                                      "12:00",
                                      "12:00",
                                      "9999",
                                      "0",
                                      "0",
                                      "0",
                                      "Nothing",
                                      "0",
                                      "0"};
    if (!password) lines.erase(lines.begin() + 13);
    return lines;
}

} // namespace TestSupport
