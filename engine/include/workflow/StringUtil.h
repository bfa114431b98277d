#pragma once

#include <string>
#include <vector>

// Byte-string helpers shared by the engine and the framework. All functions
// work on raw bytes: nothing is locale dependent and nothing is validated as
// UTF-8.
class StringUtil
{
public:
    // Every part between separators, empty ones included: "" gives one empty
    // part, "a," gives "a" and "", ",," gives three empty parts.
    static std::vector<std::string> split(const std::string& str, char sep);

    // Drops leading and trailing blank, tab, LF, VT, FF and CR bytes.
    static std::string strip(const std::string& str);

    // As split, without the empty parts ("" and ",," give none).
    static std::vector<std::string> split_filter_empty(const std::string& str, char sep);

    static bool start_with(const std::string& str, const std::string& prefix);

    // In place: "%XX" with two hexadecimal digits (either case) becomes that
    // byte, a '%' not followed by two hexadecimal digits stays, '+' becomes
    // a blank.
    static void url_decode(std::string& str);

    // Keeps letters, digits and - _ . ! ~ * ' ( ) : / @ ? # &, turns a blank
    // into '+' and every other byte into "%XX" (upper-case digits).
    static std::string url_encode(const std::string& str);

    // Keeps letters, digits and - _ . ! ~ * ' ( ); every other byte, the
    // blank included, becomes "%XX" (upper-case digits).
    static std::string url_encode_component(const std::string& str);
};
