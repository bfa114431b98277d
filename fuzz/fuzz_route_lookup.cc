// Route trie lookups of arbitrary request paths against a fixed table with
// literal, parameter and wildcard routes. Checks: a match comes with the
// record of a registered route (or a wildcard node), captured parameter
// values are segments of the path, and a wildcard remainder is a suffix of
// the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <string>

#include "core/RouteTable.h"

using namespace morvel;

namespace
{

WFGoTask *no_task(HttpReq *, HttpResp *, SeriesWork *)
{
    return nullptr;
}

struct Table
{
    std::list<std::string> texts;
    RouteTable table;

    Table()
    {
        // clang-format off
        const char* routes[] = {
            "/", "/users", "/user/list", "/user/{id}", "/a/b/c", "/a/{x}/d", "/a/{x}/c", "/a/*",
            "/static/*", "/img*", "/p/{ id }/q/{pid}", "/k/{}", "/e//f", "/w/*/never", "/{x}/y",
        };
        // clang-format on
        for (const char *r : routes) {
            texts.emplace_back(r);
            VerbHandler& record = table.find_or_create(texts.back().c_str());
            record.verb_handler_map.emplace(GET, no_task);
            record.path = StringPiece(texts.back());
        }
    }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Table t;
    // The router hands the trie a view of a std::string (NUL-terminated).
    std::string path(reinterpret_cast<const char *>(data), size);
    std::map<std::string, std::string> params;
    std::string match;
    auto it = t.table.find(path, params, match);
    if (it == t.table.end())
        return 0;
    check(it->first.size() == path.size());
    for (const auto& kv : params) {
        check(kv.second.find('/') == std::string::npos);
        check(path.find(kv.second) != std::string::npos);
    }
    if (!match.empty()) {
        check(match.size() <= path.size());
        check(path.compare(path.size() - match.size(), match.size(), match) == 0);
    }
    return 0;
}
