#include "util/CodeUtil.h"

#include <cstdlib>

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
        unsigned char c = static_cast<unsigned char>(*run);
        char escape[3] = {'%', k_hex_digits[c >> 4], k_hex_digits[c & 0x0F]};
        out.append(escape, 3);
        p = ++run;
        while (run < end && keep(*run))
            ++run;
    }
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
