#include "util/UriUtil.h"

#include <cstring>

namespace morvel
{

std::map<std::string, std::string> UriUtil::split_query(const StringPiece& query)
{
    std::map<std::string, std::string> kv;
    if (query.empty())
        return kv;
    const char* p = query.begin();
    const char* end = query.end();
    while (p <= end)
    {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* item_end = amp ? amp : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(item_end - p)));
        // An empty item has an empty key, as does one starting with '='.
        if (eq != p && p != item_end)
        {
            const char* key_end = eq ? eq : item_end;
            std::string key(p, static_cast<size_t>(key_end - p));
            auto it = kv.lower_bound(key);
            if (it == kv.end() || it->first != key)
            {
                const char* v = eq ? eq + 1 : item_end;
                const char* v_end =
                    static_cast<const char*>(memchr(v, '=', static_cast<size_t>(item_end - v)));
                kv.emplace_hint(it, std::move(key),
                                std::string(v, static_cast<size_t>((v_end ? v_end : item_end) - v)));
            }
        }
        if (!amp)
            break;
        p = amp + 1;
    }
    return kv;
}

}  // namespace morvel
