#pragma once

// Hexadecimal digits for every engine part that reads or writes them (chunk
// sizes, JSON \u escapes, URL coding). Inline and without a table on the
// reading side: the HTTP parser calls these per byte.

namespace common_detail
{

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for every other byte.
inline int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20; // 'A'-'F' become 'a'-'f'; nothing else lands there
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

inline bool is_hex(unsigned char c)
{
    return hex_value(c) >= 0;
}

// HEX_DIGITS[v] is the upper-case digit of 0 <= v < 16.
inline constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

} // namespace common_detail
