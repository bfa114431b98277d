#pragma once

// Character classes, limits and header-name matching shared by the HTTP
// message code (parser hooks and the setters used by code).

#include <stddef.h>
#include <string.h>

namespace protocol
{
namespace http_text
{

constexpr size_t kMaxStartLine = 8192;
constexpr size_t kMaxHeaderName = 63;
constexpr size_t kMaxHeaderValue = 8192;
constexpr size_t kMaxChunkLine = 1024;
// Whole header block, start line included.
constexpr size_t kMaxHeaderBlock = 65536;
// Most a parse reserves ahead for a declared body; larger bodies grow as
// they arrive, so a lying Content-Length cannot make us allocate it.
constexpr size_t kMaxBodyReserve = 1 << 20;

inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// Always inline: the call costs more than the comparison of a short name.
[[gnu::always_inline]] inline bool iequals(const char *a, size_t alen, const char *b, size_t blen)
{
    if (alen != blen)
        return false;
    // Names mostly arrive in their usual spelling: try the bytes as they are.
    if (alen == 0 || memcmp(a, b, alen) == 0)
        return true;
    for (size_t i = 0; i < alen; i++) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Byte classes, one table lookup each: bit 1 RFC 9110 tchar; bit 2 allowed
// in a URI, version or status code (above 0x20, not DEL); bit 4 allowed in
// a header value or reason phrase (not CR, LF or NUL).
enum : unsigned char
{
    CLASS_TCHAR = 1,
    CLASS_WORD = 2,
    CLASS_LINE = 4
};

struct ByteClasses
{
    unsigned char c[256];
    constexpr ByteClasses() : c()
    {
        for (int i = 0; i < 256; i++) {
            unsigned char v = 0;
            bool alnum = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
            const char *marks = "!#$%&'*+-.^_`|~";
            bool mark = false;
            for (const char *m = marks; *m; m++)
                mark = mark || (*m == i);
            if (alnum || mark)
                v |= CLASS_TCHAR;
            if (i > 0x20 && i != 0x7f)
                v |= CLASS_WORD;
            if (i != '\r' && i != '\n' && i != 0)
                v |= CLASS_LINE;
            c[i] = v;
        }
    }
};

inline constexpr ByteClasses kByteClasses{};

// Always inline: each caller passes a constant class.
[[gnu::always_inline]] inline bool all_of_class(const char *s, size_t len, unsigned char cls)
{
    // Four bytes a step: the classes are and-ed, one test per step.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *c = kByteClasses.c;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        if (!(c[p[i]] & c[p[i + 1]] & c[p[i + 2]] & c[p[i + 3]] & cls))
            return false;
    }
    for (; i < len; i++) {
        if (!(c[p[i]] & cls))
            return false;
    }
    return true;
}

inline bool is_token(const char *s, size_t len)
{
    return len != 0 && all_of_class(s, len, CLASS_TCHAR);
}

// Non-empty, no byte at or below 0x20, no DEL: URI, version, status code.
inline bool is_word(const char *s, size_t len)
{
    return len != 0 && all_of_class(s, len, CLASS_WORD);
}

// No CR, LF or NUL: a header value or a reason phrase.
inline bool is_line_safe(const char *s, size_t len)
{
    return all_of_class(s, len, CLASS_LINE);
}

enum HeaderKind
{
    HEADER_OTHER,
    HEADER_CONNECTION,
    HEADER_KEEP_ALIVE,
    HEADER_CONTENT_LENGTH,
    HEADER_TRANSFER_ENCODING,
    HEADER_EXPECT,
    HEADER_HOST,
    HEADER_CONTENT_TYPE,
};

inline int header_kind(const char *name, size_t len)
{
    switch (len) {
    case 4: return iequals(name, len, "Host", 4) ? HEADER_HOST : HEADER_OTHER;
    case 6: return iequals(name, len, "Expect", 6) ? HEADER_EXPECT : HEADER_OTHER;
    case 10:
        if (iequals(name, len, "Connection", 10))
            return HEADER_CONNECTION;
        return iequals(name, len, "Keep-Alive", 10) ? HEADER_KEEP_ALIVE : HEADER_OTHER;
    case 12: return iequals(name, len, "Content-Type", 12) ? HEADER_CONTENT_TYPE : HEADER_OTHER;
    case 14: return iequals(name, len, "Content-Length", 14) ? HEADER_CONTENT_LENGTH : HEADER_OTHER;
    case 17:
        return iequals(name, len, "Transfer-Encoding", 17) ? HEADER_TRANSFER_ENCODING
                                                           : HEADER_OTHER;
    default: return HEADER_OTHER;
    }
}

// The last comma-separated coding of a Transfer-Encoding value is
// "chunked" (any case, blanks around it ignored).
inline bool final_coding_chunked(const char *v, size_t len)
{
    size_t end = len;
    while (end > 0 && (v[end - 1] == ' ' || v[end - 1] == '\t'))
        end--;
    size_t start = end;
    while (start > 0 && v[start - 1] != ',')
        start--;
    while (start < end && (v[start] == ' ' || v[start] == '\t'))
        start++;
    return iequals(v + start, end - start, "chunked", 7);
}

} // namespace http_text
} // namespace protocol
