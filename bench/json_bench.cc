// JSON parse throughput: the engine's json_value_parse against
// nlohmann::json::parse on the same 10 MB mixed document, in one run (and on
// a 64 KiB one of the same mix, where tree memory behaves differently).
// Each iteration parses the whole text and frees the tree (nlohmann's value
// is destroyed at the end of the iteration too), so both sides pay for
// building and releasing their trees.
//
//   json_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// After the table it prints the median MB/s of both and their ratio per
// document.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "workflow/json_parser.h"

namespace
{

// A deterministic document of about target bytes: an array of records that
// mix integers, decimals with exponents, short and long strings (escapes,
// \u escapes, raw UTF-8), booleans, nulls, nested objects and arrays.
std::string make_document(size_t target)
{
    uint64_t seed = 88172645463325252ULL;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // clang-format off
    const char *words[] = {"alpha", "beta", "gamma", "delta", "\xC3\xA9t\xC3\xA9", "na\\\"me",
                           "x\\u00e9y", "tab\\tbed", "\xE2\x82\xAC" "uro", "path\\/to", "zeta"};
    // clang-format on
    const size_t nwords = sizeof words / sizeof words[0];

    std::string s = "[";
    for (long id = 0; s.size() < target; id++) {
        if (id)
            s += ',';
        char buf[512];
        snprintf(buf, sizeof buf,
                 "{\"id\":%ld,\"name\":\"user_%ld %s\",\"score\":%.6f,\"ratio\":%.3e,"
                 "\"active\":%s,\"parent\":null,\"big\":%llu,\"delta\":-%u,",
                 id, id, words[next() % nwords], (next() % 100000000) / 1000.0,
                 (next() % 1000000) / 7.0, next() % 2 ? "true" : "false",
                 static_cast<unsigned long long>(next() % 10000000000000ULL),
                 static_cast<unsigned>(next() % 100000));
        s += buf;
        s += "\"tags\":[";
        for (int t = 0, n = next() % 6; t < n; t++) {
            if (t)
                s += ',';
            s += '"';
            s += words[next() % nwords];
            s += '"';
        }
        snprintf(buf, sizeof buf,
                 "],\"address\":{\"street\":\"%u %s street\",\"city\":\"%s\",\"zip\":\"%05u\","
                 "\"geo\":[%.4f,%.4f]},\"bio\":\"",
                 static_cast<unsigned>(next() % 9999), words[next() % nwords],
                 words[next() % nwords], static_cast<unsigned>(next() % 100000),
                 (static_cast<double>(next() % 180000) - 90000) / 1000.0,
                 (static_cast<double>(next() % 360000) - 180000) / 1000.0);
        s += buf;
        for (int w = 0, n = 4 + next() % 30; w < n; w++) {
            s += words[next() % nwords];
            s += w % 7 == 6 ? "\\n" : " ";
        }
        s += "\",\"history\":[";
        for (int h = 0, n = next() % 4; h < n; h++) {
            if (h)
                s += ',';
            snprintf(buf, sizeof buf, "{\"t\":%llu,\"v\":[%u,%u,%u],\"ok\":%s}",
                     static_cast<unsigned long long>(1700000000 + next() % 100000000),
                     static_cast<unsigned>(next() % 1000), static_cast<unsigned>(next() % 1000),
                     static_cast<unsigned>(next() % 1000), next() % 3 ? "true" : "false");
            s += buf;
        }
        s += "]}";
        if (id % 64 == 0)
            s += "\n";
    }
    s += "]";
    return s;
}

// Documents by size in KiB, made once.
const std::string& document(int kib)
{
    static const std::string small = make_document(64u << 10);
    static const std::string large = make_document(10u << 20);
    return kib <= 64 ? small : large;
}

void BM_EngineJsonParse(benchmark::State& state)
{
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json_value_t *val = json_value_parse(doc.c_str());
        benchmark::DoNotOptimize(val);
        json_value_destroy(val);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
}

void BM_NlohmannJsonParse(benchmark::State& state)
{
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json val = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(val);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
}

// Not part of the comparison: the cost of a deep copy of the parsed tree.
void BM_EngineJsonCopy(benchmark::State& state)
{
    const std::string& doc = document(static_cast<int>(state.range(0)));
    json_value_t *orig = json_value_parse(doc.c_str());
    for (auto _ : state) {
        json_value_t *copy = json_value_copy(orig);
        benchmark::DoNotOptimize(copy);
        json_value_destroy(copy);
    }
    json_value_destroy(orig);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
}

// Argument: document size in KiB (10240: the 10 MB comparison document).
BENCHMARK(BM_EngineJsonParse)->Arg(10240)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannJsonParse)->Arg(10240)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineJsonCopy)->Arg(10240)->Arg(64)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the throughput of every benchmark: the
// median when repetitions are on, else the single run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            std::string name = run.run_name.function_name + "/" + run.run_name.args;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name)))
                (median ? medians_ : singles_)[name] = it->second.value;
        }
    }

    double mb_per_s(const std::string& name) const
    {
        auto it = medians_.find(name);
        if (it != medians_.end())
            return it->second / 1e6;
        it = singles_.find(name);
        return it != singles_.end() ? it->second / 1e6 : 0;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;
};

} // namespace

int main(int argc, char **argv)
{
    for (int kib : {10240, 64}) {
        const std::string& doc = document(kib);
        json_value_t *val = json_value_parse(doc.c_str());
        bool ours = val != nullptr;
        json_value_destroy(val);
        bool theirs = nlohmann::json::accept(doc);
        printf("document %d: %zu bytes, engine parse %s, nlohmann parse %s\n", kib, doc.size(),
               ours ? "ok" : "FAILED", theirs ? "ok" : "FAILED");
        if (!ours || !theirs)
            return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char *arg : {"10240", "64"}) {
        double engine = reporter.mb_per_s(std::string("BM_EngineJsonParse/") + arg);
        double nlohmann = reporter.mb_per_s(std::string("BM_NlohmannJsonParse/") + arg);
        if (engine > 0 && nlohmann > 0)
            printf("document %s KiB, parse+free MB/s (10^6 bytes): engine %.1f, nlohmann %.1f, "
                   "ratio %.2fx\n",
                   arg, engine, nlohmann, engine / nlohmann);
    }
    return 0;
}
