#include "core/Compression.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/detail/CodedCache.h"
#include "util/StrUtil.h"

namespace morvel
{

namespace
{

// Levels each coding takes, and its default.
struct LevelRange
{
    int low;
    int high;
    int fallback;
};
constexpr LevelRange kLevels[k_coding_count] = {{1, 9, 1}, {0, 11, 4}, {1, 19, 3}};

const char* const kDefaultTypes[] = {
    "text/*", "application/json", "+json", "application/javascript", "application/xml",
    "+xml",   "application/wasm",
};

// The coding a name stands for (x-gzip is gzip, RFC 9110 8.4.1.3).
bool coding_of(const StringPiece& name, Coding* coding)
{
    static const struct
    {
        const char* name;
        Coding coding;
    } kNames[] = {{"gzip", Coding::GZIP},
                  {"x-gzip", Coding::GZIP},
                  {"br", Coding::BR},
                  {"zstd", Coding::ZSTD}};
    for (const auto& n : kNames)
    {
        if (StrUtil::iequals(name, StringPiece(n.name)))
        {
            *coding = n.coding;
            return true;
        }
    }
    return false;
}

// A qvalue (RFC 9110 12.4.2) in thousandths: "0", "0.5", "1", "1.000";
// -1 when text is none.
int parse_qvalue(const StringPiece& text)
{
    size_t n = text.size();
    if (n == 0 || (text[0] != '0' && text[0] != '1'))
        return -1;
    int whole = text[0] - '0';
    if (n == 1)
        return whole * 1000;
    if (text[1] != '.' || n > 5)
        return -1;
    int q = 0;
    int scale = 100;
    for (size_t i = 2; i < n; ++i, scale /= 10)
    {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        q += (text[i] - '0') * scale;
    }
    if (whole == 1 && q != 0)
        return -1;
    return whole * 1000 + q;
}

// One element of Accept-Encoding: its coding and q (1000 without a q
// parameter); false when it does not parse.
bool parse_element(const StringPiece& element, StringPiece* name, int* q)
{
    const char* p = element.data();
    const char* end = p + element.size();
    const char* semi = p ? static_cast<const char*>(memchr(p, ';', element.size())) : nullptr;
    *name = StrUtil::trim(StringPiece(p, (semi ? semi : end) - p));
    if (name->empty() || (!StrUtil::is_token(*name) && *name != StringPiece("*")))
        return false;
    *q = 1000;
    while (semi)
    {
        p = semi + 1;
        semi = static_cast<const char*>(memchr(p, ';', end - p));
        StringPiece param = StrUtil::trim(StringPiece(p, (semi ? semi : end) - p));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        {
            *q = parse_qvalue(StringPiece(param.data() + 2, param.size() - 2));
            if (*q < 0)
                return false;
        }
    }
    return true;
}

StringPiece media_type(const StringPiece& content_type)
{
    const char* semi =
        static_cast<const char*>(memchr(content_type.data(), ';', content_type.size()));
    size_t n = semi ? static_cast<size_t>(semi - content_type.data()) : content_type.size();
    return StrUtil::trim(StringPiece(content_type.data(), n));
}

bool ends_with_nocase(const StringPiece& s, const std::string& suffix)
{
    return s.size() >= suffix.size() &&
           StrUtil::iequals(StringPiece(s.data() + s.size() - suffix.size(), suffix.size()),
                            StringPiece(suffix));
}

}  // namespace

Compression::Compression()
    : offered_{Coding::BR, Coding::ZSTD, Coding::GZIP},
      min_size_(1024),
      static_max_size_(1 << 20),
      static_cache_size_(16 << 20),
      cache_(std::make_shared<detail::CodedCache>(static_cache_size_))
{
    for (int i = 0; i < k_coding_count; ++i)
        levels_[i] = kLevels[i].fallback;
    types(std::vector<std::string>(std::begin(kDefaultTypes), std::end(kDefaultTypes)));
}

Compression& Compression::codings(const std::vector<std::string>& names)
{
    offered_.clear();
    for (const std::string& name : names)
    {
        Coding coding;
        if (!coding_of(name, &coding))
        {
            fprintf(
                stderr,
                "[MORVEL] Error : compression coding \"%s\" is not br, zstd or gzip; left out\n",
                name.c_str());
            continue;
        }
        bool known = false;
        for (Coding c : offered_)
            known = known || c == coding;
        if (!known)
            offered_.push_back(coding);
    }
    return *this;
}

Compression& Compression::level(const std::string& coding, int level)
{
    Coding c;
    if (!coding_of(coding, &c))
    {
        fprintf(
            stderr,
            "[MORVEL] Error : compression coding \"%s\" is not br, zstd or gzip; level left out\n",
            coding.c_str());
        return *this;
    }
    const LevelRange& range = kLevels[static_cast<int>(c)];
    if (level < range.low || level > range.high)
    {
        fprintf(stderr, "[MORVEL] Error : %s level %d is not %d to %d; left out\n", coding_name(c),
                level, range.low, range.high);
        return *this;
    }
    levels_[static_cast<int>(c)] = level;
    return *this;
}

Compression& Compression::min_size(size_t bytes)
{
    min_size_ = bytes;
    return *this;
}

Compression& Compression::types(const std::vector<std::string>& types)
{
    types_.clear();
    for (const std::string& type : types)
    {
        std::string t;
        for (char c : type)
            t += static_cast<char>(detail::ascii_lower(static_cast<unsigned char>(c)));
        size_t slash = t.find('/');
        bool suffix = t.size() > 1 && t[0] == '+' && StrUtil::is_token(t);
        bool whole = slash != std::string::npos && slash > 0 && slash + 1 < t.size() &&
                     StrUtil::is_token(StringPiece(t.data(), slash)) &&
                     (t.compare(slash + 1, std::string::npos, "*") == 0 ||
                      StrUtil::is_token(StringPiece(t.data() + slash + 1, t.size() - slash - 1)));
        if (!suffix && !whole)
        {
            fprintf(stderr,
                    "[MORVEL] Error : compressible type \"%s\" is not type/subtype, type/* or "
                    "+suffix; left out\n",
                    type.c_str());
            continue;
        }
        if (t.back() == '*')
            t.pop_back();
        types_.push_back(std::move(t));
    }
    return *this;
}

Compression& Compression::static_max_size(size_t bytes)
{
    static_max_size_ = bytes;
    return *this;
}

Compression& Compression::static_cache_size(size_t bytes)
{
    static_cache_size_ = bytes;
    cache_ = std::make_shared<detail::CodedCache>(bytes);
    return *this;
}

bool Compression::compressible(const StringPiece& content_type) const
{
    StringPiece type = media_type(content_type);
    for (const std::string& t : types_)
    {
        if (t[0] == '+' || t.back() == '/')
        {
            // A suffix ends the subtype; a top-level type starts the type.
            bool hit = t[0] == '+' ? ends_with_nocase(type, t)
                                   : type.size() > t.size() &&
                                         StrUtil::iequals(StringPiece(type.data(), t.size()),
                                                          StringPiece(t));
            if (hit)
                return true;
        }
        else if (StrUtil::iequals(type, StringPiece(t)))
        {
            return true;
        }
    }
    return false;
}

bool Compression::choose(const StringPiece& accept_encoding, Coding* coding) const
{
    int i = negotiate(accept_encoding, offered_);
    if (i < 0)
        return false;
    *coding = offered_[i];
    return true;
}

int Compression::encode(Coding coding, const char* data, size_t len, std::string* dest) const
{
    return Compressor::encode(coding, levels_[static_cast<int>(coding)], data, len, dest);
}

int Compression::negotiate(const StringPiece& accept_encoding, const std::vector<Coding>& offered)
{
    if (accept_encoding.empty())
        return -1;
    // q in thousandths; -1 while not named.
    int named[k_coding_count] = {-1, -1, -1};
    int identity = -1;
    int any = -1;
    for (const StringPiece& element : StrUtil::split_piece<StringPiece>(accept_encoding, ','))
    {
        StringPiece name;
        int q;
        if (!parse_element(element, &name, &q))
            continue;
        Coding c;
        // The first entry of a name counts.
        if (name == StringPiece("*"))
            any = any < 0 ? q : any;
        else if (StrUtil::iequals(name, StringPiece("identity")))
            identity = identity < 0 ? q : identity;
        else if (coding_of(name, &c) && named[static_cast<int>(c)] < 0)
            named[static_cast<int>(c)] = q;
    }
    int best = -1;
    int best_q = 0;
    for (size_t i = 0; i < offered.size(); ++i)
    {
        int q = named[static_cast<int>(offered[i])];
        if (q < 0)
            q = any < 0 ? 0 : any;
        if (q > best_q)
        {
            best = static_cast<int>(i);
            best_q = q;
        }
    }
    if (identity < 0)
        identity = any;
    if (best >= 0 && identity > best_q)
        return -1;
    return best;
}

}  // namespace morvel
