#include "util/UriUtil.h"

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
            // The first item of a key wins: later ones leave it as it is.
            kv.try_emplace(std::string(item, static_cast<size_t>(key_end - item)), v,
                           static_cast<size_t>(v_end - v));
        }
        ++p;
    }
    return kv;
}

}  // namespace morvel
