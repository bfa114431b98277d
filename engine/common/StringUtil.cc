/*
 * Splits, trims and URL-codes byte strings. The two encoders share one loop and differ in the
 * table of bytes they keep and in how they write a blank; url_decode reads the output of both.
 * Nothing here depends on the locale or keeps state between calls.
 */
#include "workflow/StringUtil.h"

#include "common/detail/Hex.h"

using common_detail::HEX_DIGITS;
using common_detail::hex_value;

namespace
{

bool is_c_space(unsigned char c)
{
    // The range from '\t' to '\r' also takes in newline, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// keep[c] is true for the bytes copied unchanged. Built at compile time,
// so encoding works during static initialisation too.
struct KeepTable
{
    bool keep[256] = {};

    constexpr explicit KeepTable(const char *extra)
    {
        for (int c = 0; c < 256; c++)
            keep[c] = is_alnum(static_cast<unsigned char>(c));
        for (const char *p = extra; *p; p++)
            keep[static_cast<unsigned char>(*p)] = true;
    }
};

// This table keeps the delimiters that give a URL its structure, while the component table escapes
// them. '%' is in neither, so encoding twice escapes twice: "%20" becomes "%2520".
constexpr KeepTable URL_KEEP("-_.!~*'():/@?#&");
constexpr KeepTable COMPONENT_KEEP("-_.!~*'()");

std::string encode(const std::string& str, const KeepTable& table, bool blank_to_plus)
{
    std::string out;
    out.reserve(str.size() + str.size() / 2);
    // The unsigned type matters: bytes from 0x80 up must index entries 128 to 255, not negative
    // ones.
    for (unsigned char c : str) {
        if (table.keep[c])
            out.push_back(static_cast<char>(c));
        else if (c == ' ' && blank_to_plus)
            out.push_back('+');
        else {
            out.push_back('%');
            // The high four bits give the first digit: '/' is 0x2F and becomes "%2F".
            out.push_back(HEX_DIGITS[c >> 4]);
            out.push_back(HEX_DIGITS[c & 15]);
        }
    }
    return out;
}

} // namespace

std::vector<std::string> StringUtil::split(const std::string& str, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    for (;;) {
        std::string::size_type pos = str.find(sep, begin);
        // The piece after the last separator is added even when empty, so "a,,b" gives "a", "" and
        // "b", and an empty string gives one empty piece.
        if (pos == std::string::npos) {
            parts.emplace_back(str, begin);
            return parts;
        }
        parts.emplace_back(str, begin, pos - begin);
        begin = pos + 1;
    }
}

std::string StringUtil::strip(const std::string& str)
{
    std::string::size_type begin = 0;
    std::string::size_type end = str.size();
    while (begin < end && is_c_space(static_cast<unsigned char>(str[begin])))
        begin++;
    while (end > begin && is_c_space(static_cast<unsigned char>(str[end - 1])))
        end--;
    return str.substr(begin, end - begin);
}

std::vector<std::string> StringUtil::split_filter_empty(const std::string& str, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    while (begin <= str.size()) {
        std::string::size_type pos = str.find(sep, begin);
        // Treating the end of the string as a separator lets the last piece take the same path;
        // begin then becomes size + 1, which ends the loop.
        if (pos == std::string::npos)
            pos = str.size();
        if (pos > begin)
            parts.emplace_back(str, begin, pos - begin);
        begin = pos + 1;
    }
    return parts;
}

bool StringUtil::start_with(const std::string& str, const std::string& prefix)
{
    return str.size() >= prefix.size() && str.compare(0, prefix.size(), prefix) == 0;
}

// Decodes in place. Each output byte uses up one or three input bytes, so out never overtakes i
// and no unread byte is overwritten.
void StringUtil::url_decode(std::string& str)
{
    std::string::size_type out = 0;
    const std::string::size_type n = str.size();
    for (std::string::size_type i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        // Two characters must follow the '%'. When they are missing or not hex digits, the '%' is
        // copied as it stands and decoding goes on right after it, so "%zz" stays "%zz".
        if (c == '%' && i + 2 < n) {
            int hi = hex_value(static_cast<unsigned char>(str[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(str[i + 2]));
            if (hi >= 0 && lo >= 0) {
                str[out++] = static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        } else if (c == '+')
            c = ' ';
        str[out++] = static_cast<char>(c);
    }
    str.resize(out);
}

std::string StringUtil::url_encode(const std::string& str)
{
    return encode(str, URL_KEEP, true);
}

std::string StringUtil::url_encode_component(const std::string& str)
{
    return encode(str, COMPONENT_KEEP, false);
}
