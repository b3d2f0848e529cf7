// The yardsticks of bench_line_idle. "one_write FILE" sends the bytes of a
// file to descriptor 3 in one write() and ends: the door's start to its
// whole main screen is compared with this program's start to the same bytes.
// "one_write --echo" sends back every byte that arrives on descriptor 3 at
// once: the door's key-to-answer time is compared with this, the floor the
// machine's scheduling sets. Both are measured the same way in the same run.
// A C program, so its start is the least a program's start can cost.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--echo") == 0) {
        for (;;) {
            struct pollfd p = {3, POLLIN, 0};
            poll(&p, 1, -1);
            char b[256];
            ssize_t n = read(3, b, sizeof b);
            if (n <= 0 || write(3, b, (size_t)n) != n) return 0;
        }
    }
    if (argc != 2) return 2;
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 2;
    static char bytes[1 << 20];
    size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    return write(3, bytes, n) == (ssize_t)n ? 0 : 1;
}
