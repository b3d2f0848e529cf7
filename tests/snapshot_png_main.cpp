// snapshot-png: renders a screen snapshot (the file BRIMLET_SNAPSHOT names,
// also while the door runs) to a PNG picture.
#include "tests/support/snapshot_png.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Returns 2 so that a bad command line can end main with one statement; the -h branch drops that
// value and returns 0.
int Usage() {
    fprintf(stderr,
            "usage: snapshot-png [--rows N] [--font PSF]... SNAPSHOT OUT.png\n"
            "  SNAPSHOT  4000 bytes: 80x25 cells, character then attribute, row 1 first\n"
            "  --rows N  rows to draw from the top, 1-25 (default 25, with the status bar)\n"
            "  --font    8-pixel-wide PSF font(s), tried in order for each glyph\n"
            "            (default: the VGA 8x16 fonts in /usr/share/consolefonts)\n");
    return 2;
}
} // namespace

int main(int argc, char **argv) {
    int rows = TestSupport::SnapshotRows;
    std::vector<std::string> fonts, files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option needs a value after it: a --rows or --font in last place fails this test,
        // reaches the '-' branch below and ends in Usage().
        if ((a == "--rows" || a == "--font") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--font") {
                fonts.push_back(v);
                continue;
            }
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            // Refuses trailing text (12x leaves end at the x), an empty value (strtol gives 0) and
            // numbers outside the range, all before n is narrowed to int.
            if (*end || n < 1 || n > TestSupport::SnapshotRows) return Usage();
            rows = int(n);
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return Usage();
    if (fonts.empty()) fonts = TestSupport::DefaultFontPaths();

    std::string error;
    TestSupport::CellFont font;
    TestSupport::Snapshot cells;
    // The chain stops at the first failure, so error holds that one reason, and the PNG writer
    // runs only when font and snapshot have both loaded.
    if (!TestSupport::LoadCellFont(fonts, font, error) ||
        !TestSupport::ReadSnapshotFile(files[0], cells, error) ||
        !TestSupport::WriteSnapshotPng(files[1], cells.data(), rows, font, error)) {
        fprintf(stderr, "snapshot-png: %s\n", error.c_str());
        return 1;
    }
    // Missing glyphs are not a failure: the picture has been written and the exit status stays 0.
    if (font.MissingGlyphs)
        fprintf(stderr, "snapshot-png: %d glyphs missing from the fonts, drawn as boxes\n",
                font.MissingGlyphs);
    return 0;
}
