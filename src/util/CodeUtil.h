#pragma once

#include <cstddef>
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

    // The one form in which routing compares request paths and route texts:
    // every escape (a '%' and two hexadecimal digits, either case) decoded,
    // then every byte but - . 0-9 A-Z _ a-z ~ and '/' written as '%' and
    // two upper-case digits. A '/' that an escape spelt ("%2F") is written
    // as "%2F", so that it stays inside its segment; a '%' that starts no
    // escape stands for itself ("%25"); '+' is no blank in a path ("%2B").
    // So "/caf%c3%a9", "/caf%C3%A9" and the raw bytes of "/café" have one
    // form, and "/%7E" is "/~". The form of a form is itself. Hands back
    // path itself when it is already in that form (only those bytes, no
    // escape), else fills out.
    static const std::string& canonical_path(const std::string& path, std::string& out);
    // The same for len bytes at data, appended to *out.
    static void append_canonical_path(const char* data, size_t len, std::string* out);

    // Every escape ('%' and two hexadecimal digits) decoded, once; '+' and a
    // '%' that starts no escape stay as they are. Undoes canonical_path,
    // "%2F" giving '/'.
    static std::string path_decode(const char* data, size_t len);

    // Whether str holds a '%' or a '+' anywhere (escapes are not checked).
    static bool is_url_encode(const std::string& str);
};

}  // namespace morvel
