#include "util/StrUtil.h"

#include <cstring>

namespace morvel
{

const std::string string_not_found;

const std::string StrUtil::k_pairs_ = "{}[]()<>\"\"''``";

namespace
{

inline bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

StringPiece StrUtil::trim_pairs(const StringPiece& str, const char* pairs)
{
    // Without the length test a lone quote would match as both ends of its pair, and size() - 2
    // would wrap around.
    if (str.size() < 2 || pairs == nullptr)
        return str;
    char first = str[0];
    char last = str.data()[str.size() - 1];
    for (const char* p = pairs; p[0] != '\0' && p[1] != '\0'; p += 2)
    {
        if (p[0] == first && p[1] == last)
            return StringPiece(str.data() + 1, str.size() - 2);
    }
    return str;
}

StringPiece StrUtil::ltrim(const StringPiece& str)
{
    const char* p = str.begin();
    const char* end = str.end();
    while (p != end && is_ascii_space(*p))
        ++p;
    if (p == end)
        return StringPiece();
    return StringPiece(p, static_cast<size_t>(end - p));
}

StringPiece StrUtil::rtrim(const StringPiece& str)
{
    if (str.empty())
        return StringPiece(str.data(), static_cast<size_t>(0));
    size_t n = str.size();
    while (n > 0 && is_ascii_space(str.data()[n - 1]))
        --n;
    if (n == 0)
        return StringPiece();
    return StringPiece(str.data(), n);
}

StringPiece StrUtil::trim(const StringPiece& str)
{
    // White space only becomes a null view in rtrim, which ltrim passes through because begin
    // equals end.
    return ltrim(rtrim(str));
}

bool StrUtil::is_token(const StringPiece& str)
{
    if (str.empty())
        return false;
    for (char ch : str)
    {
        auto c = static_cast<unsigned char>(ch);
        if (!detail::is_ascii_alnum(c) && (c == 0 || !strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

template <class T>
std::vector<T> StrUtil::split_piece(const StringPiece& str, char sep)
{
    std::vector<T> parts;
    if (str.empty())
        return parts;
    const char* p = str.begin();
    const char* end = str.end();
    for (;;)
    {
        // After a final separator p equals end, so the search finds nothing and the last, empty
        // part is added: "a," cut at ',' gives "a" and "".
        const char* hit = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
        const char* stop = hit ? hit : end;
        parts.emplace_back(p, static_cast<size_t>(stop - p));
        if (!hit)
            break;
        p = hit + 1;
    }
    return parts;
}

// The template's body is visible only in this source file, so another T needs its own line here.
template std::vector<StringPiece> StrUtil::split_piece<StringPiece>(const StringPiece&, char);
template std::vector<std::string> StrUtil::split_piece<std::string>(const StringPiece&, char);

}  // namespace morvel
