#pragma once

#include <string>

namespace morvel
{

// Percent-encoding of request paths and messages.
class CodeUtil
{
public:
    // Keeps - . / 0-9 A-Z _ a-z ~; every other byte becomes '%' and two
    // upper-case hexadecimal digits (a blank is "%20", never '+').
    static std::string url_encode(const std::string& value);
    // The same without a copy when nothing needs escaping: value itself,
    // else out filled with the encoded text.
    static const std::string& url_encode(const std::string& value, std::string& out);

    // '%' followed by at least two bytes: those two read as strtol base 16
    // reads them (leading white space and a sign allowed, no digits give 0),
    // the low 8 bits appended, three bytes consumed whatever they held. A
    // '%' near the end stays; '+' becomes a blank.
    static std::string url_decode(const std::string& value);

    // Whether str holds a '%' or a '+' anywhere (escapes are not checked).
    static bool is_url_encode(const std::string& str);
};

}  // namespace morvel
