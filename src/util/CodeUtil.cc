#include "util/CodeUtil.h"

#include <cstdlib>

namespace morvel
{

namespace
{

const char k_hex_digits[] = "0123456789ABCDEF";

struct UnreservedTable
{
    bool keep[256] = {};
    UnreservedTable()
    {
        for (int c = '0'; c <= '9'; ++c)
            keep[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c)
            keep[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            keep[c] = true;
        for (unsigned char c : {'-', '.', '/', '_', '~'})
            keep[c] = true;
    }
};

const UnreservedTable k_unreserved;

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
    while (run < end && k_unreserved.keep[static_cast<unsigned char>(*run)])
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
        while (run < end && k_unreserved.keep[static_cast<unsigned char>(*run)])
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
