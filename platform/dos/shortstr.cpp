/*
 * Peels decimal digits off lowest first, then appends them reversed.
 */
#include "platform/dos/shortstr.h"

namespace Platform::Dos {

ShortStr DecimalText(long v) {
    char buf[24];
    int n = 0;
    // Negated as unsigned, because -v overflows for the lowest long.
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        buf[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    ShortStr s;
    if (v < 0) s.Append('-');
    while (n)
        s.Append(uint8_t(buf[--n]));
    return s;
}

} // namespace Platform::Dos
