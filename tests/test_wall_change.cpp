// The sysop's changes of the wall on the lines themselves: an entry found
// again by its identity after nodes saved on top, equal entries told apart,
// removal, and the restore that keeps what was saved since the change.
#include "wall/keeping.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Platform::Dos::ShortStr;

// Wall lines 1-40 from fields (author, one-liner, ...).
struct Wall {
    ShortStr Lines[41];
    explicit Wall(const std::vector<std::string> &fields) {
        for (size_t i = 0; i < fields.size() && i < 40; i++)
            Lines[i + 1] = ShortStr(fields[i]);
    }
    // Drops the empty lines at the end, so expected lists need not be padded to 40. Empty lines
    // between filled ones stay.
    std::vector<std::string> Fields() const {
        std::vector<std::string> out;
        for (int i = 1; i <= 40; i++)
            out.push_back(Lines[i].Str());
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }
};

TEST(WallChange, AnEntryIsFoundAgainByWhatItIsNotByItsNumber) {
    struct Case {
        const char *Name;
        std::vector<std::string> Shown, Now;
        // Both are entry numbers, not line numbers; a FoundAt of 0 means the entry must not be
        // found.
        int Picked, FoundAt;
    };
    // Entries 1 and 3 are equal on purpose, so content alone cannot identify either of them.
    const std::vector<std::string> wall = {"A", "one", "B", "two", "A", "one"};
    // A new entry on top shifts the equal pair from 1 and 3 to 2 and 4, and each pick must follow
    // its own copy. Once the number of equal copies has changed, the expected answer is 0: no
    // match is better than changing the wrong entry.
    const Case cases[] = {
        {"unchanged", wall, wall, 2, 2},
        {"a node saved on top", wall, {"N", "new", "A", "one", "B", "two", "A", "one"}, 2, 3},
        {"the newer of two equal entries",
         wall,
         {"N", "new", "A", "one", "B", "two", "A", "one"},
         1,
         2},
        {"the older of two equal entries",
         wall,
         {"N", "new", "A", "one", "B", "two", "A", "one"},
         3,
         4},
        {"an equal entry saved on top: no longer told apart",
         wall,
         {"A", "one", "A", "one", "B", "two", "A", "one"},
         1,
         0},
        {"edited meanwhile", wall, {"A", "one", "B", "changed", "A", "one"}, 2, 0},
        {"removed meanwhile", wall, {"A", "one", "A", "one"}, 2, 0},
        {"the older equal one pushed off: not the newer taken for it",
         wall,
         {"A", "one", "B", "two"},
         3,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Wall shown(c.Shown), now(c.Now);
        // The identity comes from the wall as it was shown and is looked up in the wall as it is
        // now, like a change made after other nodes have saved.
        WallMain::EntryId id = WallMain::IdentityOf(shown.Lines, c.Picked);
        EXPECT_EQ(WallMain::FindEntry(now.Lines, id), c.FoundAt);
    }
}

TEST(WallChange, RemovalMovesTheEntriesBelowUp) {
    Wall w({"A", "one", "B", "two", "C", "three"});
    WallMain::RemoveEntry(w.Lines, 2);
    EXPECT_EQ(w.Fields(), (std::vector<std::string>{"A", "one", "C", "three"}));
    std::vector<std::string> full;
    for (int k = 1; k <= 20; k++) {
        full.push_back("A" + std::to_string(k));
        full.push_back("t" + std::to_string(k));
    }
    Wall f(full);
    WallMain::RemoveEntry(f.Lines, 20);
    EXPECT_TRUE(WallMain::EntryAbsent(f.Lines, 20));
    EXPECT_EQ(f.Lines[37].Str(), "A19");
}

TEST(WallChange, RestorePutsTheEntriesSavedSinceOnTopOfTheWallBefore) {
    struct Case {
        const char *Name;
        // The wall before the sysop's change, right after it, as it stands at the restore, and the
        // expected result.
        std::vector<std::string> Before, After, Current, Restored;
    };
    const std::vector<std::string> before = {"A", "one", "B", "two", "C", "three"};
    const std::vector<std::string> after = {"A", "one", "C", "three"};
    // What stands above the After wall in Current counts as saved since. In the second case that
    // is N and M, which go on top of Before, bringing B back between A and C. With an empty After,
    // the whole of Current is new.
    const Case cases[] = {
        {"nothing saved since", before, after, after, before},
        {"two saved since",
         before,
         after,
         {"N", "new", "M", "more", "A", "one", "C", "three"},
         {"N", "new", "M", "more", "A", "one", "B", "two", "C", "three"}},
        {"an edit undone",
         before,
         {"A", "one", "B", "kind", "C", "three"},
         {"N", "new", "A", "one", "B", "kind", "C", "three"},
         {"N", "new", "A", "one", "B", "two", "C", "three"}},
        {"everything removed, then one saved",
         before,
         {},
         {"N", "new"},
         {"N", "new", "A", "one", "B", "two", "C", "three"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Wall b(c.Before), a(c.After), now(c.Current), restored({});
        WallMain::RestoredWall(now.Lines, b.Lines, a.Lines, restored.Lines);
        EXPECT_EQ(restored.Fields(), c.Restored);
    }
    // Twenty entries saved since leave no room for the wall before.
    std::vector<std::string> twenty;
    for (int k = 1; k <= 20; k++) {
        twenty.push_back("N" + std::to_string(k));
        twenty.push_back("n");
    }
    Wall b(before), a(after), now(twenty), restored({});
    WallMain::RestoredWall(now.Lines, b.Lines, a.Lines, restored.Lines);
    EXPECT_EQ(restored.Fields(), twenty);
}

} // namespace
