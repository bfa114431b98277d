#include "util/UriUtil.h"

#include <tuple>

#include "util/StrUtil.h"

namespace morvel
{

std::map<std::string, std::string> UriUtil::split_query(const StringPiece& query)
{
    std::map<std::string, std::string> kv;
    const char* p = query.begin();
    const char* end = query.end();
    // One pass per item: its first '=' ends the key, the next '=' or the
    // item's end ends the value (what follows a second '=' is dropped).
    while (p < end)
    {
        const char* item = p;
        const char* eq = nullptr;
        const char* value_end = nullptr;
        for (; p < end && *p != '&'; ++p)
        {
            if (*p != '=')
                continue;
            if (!eq)
                eq = p;
            else if (!value_end)
                value_end = p;
        }
        // p is at the item's '&' or the end. An empty item has an empty
        // key, as does one starting with '='.
        if (eq != item && item != p)
        {
            const char* key_end = eq ? eq : p;
            const char* v = eq ? eq + 1 : p;
            const char* v_end = value_end ? value_end : p;
            size_t key_len = static_cast<size_t>(key_end - item);
            size_t value_len = static_cast<size_t>(v_end - v);
            if (kv.empty())
            {
                // The first item needs no lookup.
                kv.emplace(std::piecewise_construct, std::forward_as_tuple(item, key_len),
                           std::forward_as_tuple(v, value_len));
            }
            else
            {
                std::string text(item, key_len);
                auto it = kv.lower_bound(text);
                if (it == kv.end() || it->first != text)
                    kv.emplace_hint(it, std::move(text), std::string(v, value_len));
            }
        }
        ++p;
    }
    return kv;
}

bool UriUtil::is_absolute_http(const char* target)
{
    if (!target)
        return false;
    // Each comparison stops at the terminating NUL, so nothing past the
    // text is read.
    const auto* p = reinterpret_cast<const unsigned char*>(target);
    for (const char* s = "http"; *s; ++s, ++p)
        if (detail::ascii_lower(*p) != static_cast<unsigned char>(*s))
            return false;
    if (detail::ascii_lower(*p) == 's')
        ++p;
    return p[0] == ':' && p[1] == '/' && p[2] == '/';
}

int UriUtil::parse_target(const StringPiece& host, const char* target, ParsedURI& uri)
{
    const char* text = target ? target : "";
    if (is_absolute_http(text))
        return parse(text, uri);
    // The URL is only parsed, never kept: each thread reuses one buffer.
    thread_local std::string url;
    url.assign("http://");
    if (!host.empty())
        url.append(host.data(), host.size());
    url.append(text);
    return parse(url, uri);
}

}  // namespace morvel
