// Route trie lookups in a table of 1,000 routes, and URL encoding of a
// request path: the two steps every request takes before its handler runs.
#include <benchmark/benchmark.h>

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

// 1,000 routes shaped like a real API: 800 literal, 150 with a parameter,
// 50 prefix wildcards. Texts are kept at fixed addresses, as the router
// keeps them.
struct Table
{
    std::list<std::string> texts;
    RouteTable table;

    void add(std::string route)
    {
        texts.push_back(std::move(route));
        VerbHandler& record = table.find_or_create(texts.back().c_str());
        record.verb_handler_map.emplace(GET, no_task);
        record.path = StringPiece(texts.back());
    }

    Table()
    {
        for (int i = 0; i < 400; ++i) {
            add("/api/v1/resource" + std::to_string(i) + "/list");
            add("/api/v1/resource" + std::to_string(i) + "/count");
        }
        for (int i = 0; i < 150; ++i)
            add("/api/v1/resource" + std::to_string(i) + "/{id}");
        for (int i = 0; i < 50; ++i)
            add("/static" + std::to_string(i) + "/*");
    }
};

const Table& table()
{
    static const Table t;
    return t;
}

void lookup(benchmark::State& state, const std::string& path)
{
    const RouteTable& routes = table().table;
    for (auto _ : state) {
        // Fresh per-request state, as the router makes it.
        std::map<std::string, std::string> params;
        std::string match_path;
        auto it = routes.find(path, params, match_path);
        benchmark::DoNotOptimize(it.ptr);
        benchmark::DoNotOptimize(params);
        benchmark::DoNotOptimize(match_path);
    }
}

void BM_LookupLiteral(benchmark::State& state)
{
    lookup(state, "/api/v1/resource321/count");
}

void BM_LookupParameter(benchmark::State& state)
{
    lookup(state, "/api/v1/resource77/1234567");
}

void BM_LookupWildcard(benchmark::State& state)
{
    lookup(state, "/static42/css/site.min.css");
}

void BM_LookupMiss(benchmark::State& state)
{
    lookup(state, "/api/v1/resource999/list");
}

void BM_UrlEncodePath(benchmark::State& state)
{
    const std::string path = "/api/v1/users/42/files/annual report 2024.pdf";
    for (auto _ : state) {
        std::string encoded = CodeUtil::url_encode(path);
        benchmark::DoNotOptimize(encoded);
    }
}

} // namespace

BENCHMARK(BM_LookupLiteral);
BENCHMARK(BM_LookupParameter);
BENCHMARK(BM_LookupWildcard);
BENCHMARK(BM_LookupMiss);
BENCHMARK(BM_UrlEncodePath);

BENCHMARK_MAIN();
