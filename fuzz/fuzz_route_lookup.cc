// Route trie lookups of arbitrary request paths, in the canonical form the
// server looks them up in, against a fixed table with literal, parameter
// and wildcard routes. Checks: the canonical form of a canonical form is
// itself; a match comes with the record of a registered route (or a
// wildcard node); a captured parameter value, encoded again (its '/' as
// "%2F"), is a segment of the path; a wildcard remainder encoded again is
// a suffix of the path (read with "%2F" as '/').
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <string>

#include "core/RouteTable.h"
#include "util/CodeUtil.h"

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
            "/caf\xc3\xa9", "/sl%2fash", "/%7e*",
        };
        // clang-format on
        for (const char *r : routes) {
            texts.emplace_back(RouteTable::canonical(r));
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
    // The server hands the trie a view of a std::string (NUL-terminated).
    std::string raw(reinterpret_cast<const char *>(data), size);
    std::string out;
    const std::string path = CodeUtil::canonical_path(raw, out);
    std::string again;
    check(CodeUtil::canonical_path(path, again) == path);
    std::map<std::string, std::string> params;
    std::string match;
    auto it = t.table.find(path, params, match);
    if (it == t.table.end())
        return 0;
    check(it->first.size() == path.size());
    auto encoded = [](const std::string& value, bool slash_escaped) {
        // Every byte escaped but the unreserved ones and '/', none read as
        // an escape: the canonical form of the bytes a capture holds.
        std::string text = CodeUtil::url_encode(value);
        if (!slash_escaped)
            return text;
        std::string escaped;
        for (char c : text) {
            if (c == '/')
                escaped += "%2F";
            else
                escaped += c;
        }
        return escaped;
    };
    for (const auto& kv : params)
        check(path.find(encoded(kv.second, true)) != std::string::npos);
    if (!match.empty()) {
        std::string slashes;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path.compare(i, 3, "%2F") == 0) {
                slashes += '/';
                i += 2;
            } else {
                slashes += path[i];
            }
        }
        std::string rest = encoded(match, false);
        check(rest.size() <= slashes.size());
        check(slashes.compare(slashes.size() - rest.size(), rest.size(), rest) == 0);
    }
    return 0;
}
