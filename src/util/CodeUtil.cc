#include "util/CodeUtil.h"

#include <cstdlib>
#include <cstring>

#include "util/StrUtil.h"

namespace morvel
{

namespace
{

const char k_hex_digits[] = "0123456789ABCDEF";

// Letters, digits and "-._~/" stay as they are. Tested without a table:
// every request path goes through here.
inline bool keep(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    return detail::is_ascii_alnum(c) || static_cast<unsigned char>(c - '-') < 3 || c == '_' ||
           c == '~';
}

// The value of a hexadecimal digit, or -1.
inline int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The byte an escape at p spells, or -1 when p (before end) starts none.
inline int escaped_byte(const char* p, const char* end)
{
    if (*p != '%' || end - p < 3)
        return -1;
    int hi = hex_value(p[1]);
    int lo = hex_value(p[2]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

void append_escape(unsigned char c, std::string* out)
{
    char escape[3] = {'%', k_hex_digits[c >> 4], k_hex_digits[c & 0x0F]};
    out->append(escape, 3);
}

}  // namespace

std::string CodeUtil::url_encode(const std::string& value)
{
    std::string out;
    return url_encode(value, out);
}

const std::string& CodeUtil::url_encode(const std::string& value, std::string& out)
{
    // Runs of kept bytes are copied whole; most paths are one such run, and
    // need no copy at all.
    const char* p = value.data();
    const char* end = p + value.size();
    const char* run = p;
    while (run < end && keep(*run))
        ++run;
    if (run == end)
        return value;

    out.clear();
    out.reserve(value.size() + value.size() / 2);
    while (p < end)
    {
        out.append(p, static_cast<size_t>(run - p));
        if (run == end)
            break;
        append_escape(static_cast<unsigned char>(*run), &out);
        p = ++run;
        while (run < end && keep(*run))
            ++run;
    }
    return out;
}

const std::string& CodeUtil::canonical_path(const std::string& path, std::string& out)
{
    // Kept bytes are the form's own, '%' excepted: most paths (the
    // greeting's "/") are such a run and need no copy at all.
    const char* p = path.data();
    const char* end = p + path.size();
    while (p < end && keep(*p))
        ++p;
    if (p == end)
        return path;
    out.clear();
    out.reserve(path.size() + path.size() / 2);
    append_canonical_path(path.data(), path.size(), &out);
    return out;
}

void CodeUtil::append_canonical_path(const char* data, size_t len, std::string* out)
{
    const char* p = data;
    const char* end = data + len;
    while (p < end)
    {
        const char* run = p;
        while (run < end && keep(*run))
            ++run;
        out->append(p, static_cast<size_t>(run - p));
        if (run == end)
            break;
        int c = escaped_byte(run, end);
        if (c < 0)
        {
            append_escape(static_cast<unsigned char>(*run), out);
            p = run + 1;
            continue;
        }
        if (c != '/' && keep(static_cast<char>(c)))
            out->push_back(static_cast<char>(c));
        else
            append_escape(static_cast<unsigned char>(c), out);
        p = run + 3;
    }
}

std::string CodeUtil::path_decode(const char* data, size_t len)
{
    const char* p = data;
    const char* end = data + len;
    const void* percent = memchr(p, '%', len);
    if (!percent)
        return std::string(data, len);
    std::string out;
    out.reserve(len);
    while (percent)
    {
        const char* at = static_cast<const char*>(percent);
        out.append(p, static_cast<size_t>(at - p));
        int c = escaped_byte(at, end);
        out.push_back(c < 0 ? '%' : static_cast<char>(c));
        p = at + (c < 0 ? 1 : 3);
        percent = memchr(p, '%', static_cast<size_t>(end - p));
    }
    out.append(p, static_cast<size_t>(end - p));
    return out;
}

std::string CodeUtil::url_decode(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    size_t n = value.size();
    size_t i = 0;
    while (i < n)
    {
        char c = value[i];
        // Two more bytes follow the '%'.
        if (c == '%' && i + 2 < n)
        {
            char hex[3] = {value[i + 1], value[i + 2], '\0'};
            long v = strtol(hex, nullptr, 16);
            out.push_back(static_cast<char>(static_cast<unsigned long>(v) & 0xFF));
            i += 3;
        }
        else
        {
            out.push_back(c == '+' ? ' ' : c);
            ++i;
        }
    }
    return out;
}

bool CodeUtil::is_url_encode(const std::string& str)
{
    return str.find_first_of("%+") != std::string::npos;
}

}  // namespace morvel
