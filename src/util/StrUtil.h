#pragma once

#include <string>
#include <vector>

#include "util/StringPiece.h"
#include "workflow/StringUtil.h"

namespace morvel
{

// The shared empty string: lookups that return const std::string& and find
// nothing return a reference to it.
extern const std::string string_not_found;

namespace detail
{

// An ASCII letter in lower case, every other byte as it is. Arithmetic, not
// a table: the request path compares names with it, and a table's cache
// lines are cold by the time the next request comes.
constexpr unsigned char ascii_lower(unsigned char c)
{
    return static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
}

inline bool is_ascii_alnum(unsigned char c)
{
    return static_cast<unsigned char>(c - '0') < 10 ||
           static_cast<unsigned char>((c | 0x20) - 'a') < 26;
}

}  // namespace detail

// Trimming and splitting over views; the results point into the argument's
// bytes. The std::string helpers come from the engine's StringUtil.
class StrUtil : public StringUtil
{
public:
    // Seven (opening, closing) pairs: {} [] () <> "" '' ``.
    static const std::string k_pairs_;

    // Removes one enclosing pair: the first pair of `pairs` (read two
    // characters at a time, NUL-terminated) whose opening character is the
    // first and whose closing character is the last of str. str is returned
    // unchanged when no pair matches or it is shorter than two characters.
    static StringPiece trim_pairs(const StringPiece& str, const char* pairs = k_pairs_.c_str());

    // Drop leading / trailing blank, tab, LF, VT, FF, CR. A result of white
    // space only is the empty view with a null pointer; rtrim of an empty
    // view keeps its pointer.
    static StringPiece ltrim(const StringPiece& str);
    static StringPiece rtrim(const StringPiece& str);
    static StringPiece trim(const StringPiece& str);

    // A token (RFC 9110, 5.6.2): header names, methods. One or more of the
    // letters, digits and !#$%&'*+-.^_`|~.
    static bool is_token(const StringPiece& str);

    // Equal up to the letter case of ASCII letters (header names, methods).
    static bool iequals(const StringPiece& a, const StringPiece& b)
    {
        if (a.size() != b.size())
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(a.data());
        const auto* q = reinterpret_cast<const unsigned char*>(b.data());
        for (size_t i = 0; i < a.size(); ++i)
            if (detail::ascii_lower(p[i]) != detail::ascii_lower(q[i]))
                return false;
        return true;
    }

    // The parts between separators, empty ones kept; the part after the last
    // separator is always there. An empty str gives no parts. Instantiated
    // for StringPiece and std::string.
    template <class T>
    static std::vector<T> split_piece(const StringPiece& str, char sep);
};

extern template std::vector<StringPiece> StrUtil::split_piece<StringPiece>(const StringPiece&,
                                                                           char);
extern template std::vector<std::string> StrUtil::split_piece<std::string>(const StringPiece&,
                                                                           char);

}  // namespace morvel
