// morvel::Json text output against nlohmann::json::dump on the same
// document (about 4 MB of records: integers, decimals, strings with
// escapes and UTF-8, booleans, nulls, nested arrays and objects), plus a
// number-only array where the shortest round-trip formatting dominates.
//
//   json_value_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "base/Json.h"

namespace
{

std::string make_document(size_t target)
{
    // A fixed seed gives the same sequence on each run. It must not be 0, because the shifts and
    // xors below would then yield 0 forever.
    uint64_t seed = 88172645463325252ULL;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // The words are already escaped for JSON, so they can be pasted between quotes: the second
    // reaches the parser as be\"ta and stands for be"ta.
    const char *words[] = {"alpha",     "be\\\"ta", "\xC3\xA9t\xC3\xA9",
                           "tab\\tbed", "path/to",  "x\\u0001y"};
    std::string s = "[";
    // The size is checked before each record, so the text ends slightly above target, by at most
    // the last record and the closing bracket.
    for (long id = 0; s.size() < target; id++) {
        if (id)
            s += ',';
        char buf[512];
        // Dividing by 7.0 mostly gives fractions that need many digits. The y value is cast to int
        // before the minus sign, since negating the unsigned number would wrap around instead of
        // giving, say, -7.
        snprintf(
            buf, sizeof buf,
            "{\"id\":%ld,\"name\":\"user %s\",\"score\":%.3f,\"ratio\":%.17g,"
            "\"active\":%s,\"parent\":null,\"tags\":[\"%s\",\"%s\"],\"pos\":{\"x\":%d,\"y\":%d}}",
            id, words[next() % 6], (next() % 100000000) / 1000.0,
            static_cast<double>(next() % 1000000) / 7.0, next() % 2 ? "true" : "false",
            words[next() % 6], words[next() % 6], static_cast<int>(next() % 1000),
            -static_cast<int>(next() % 1000));
        s += buf;
    }
    s += "]";
    return s;
}

std::string make_numbers(size_t count)
{
    uint64_t seed = 1234567;
    std::string s = "[";
    for (size_t i = 0; i < count; i++) {
        // A linear congruential step; the unsigned multiplication wraps modulo 2^64 by definition.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        char buf[64];
        // The shift leaves 53 bits, which a double holds exactly, and the division then gives
        // values from 0 to about 3 million with long fractions.
        snprintf(buf, sizeof buf, "%s%.17g", i ? "," : "", static_cast<double>(seed >> 11) / 3.0e9);
        s += buf;
    }
    s += "]";
    return s;
}

const std::string& document()
{
    static const std::string text = make_document(4 << 20);
    return text;
}

const std::string& numbers()
{
    static const std::string text = make_numbers(200000);
    return text;
}

void run_morvel(benchmark::State& state, const std::string& text, int spaces)
{
    // Parsed before the loop, so only dump() and the release of its string are timed.
    morvel::Json j = morvel::Json::parse(text);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = j.dump(spaces);
        // Counts the text produced, not the text parsed, so indented runs are credited for their
        // extra whitespace.
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void run_nlohmann(benchmark::State& state, const std::string& text, int spaces)
{
    nlohmann::json j = nlohmann::json::parse(text);
    size_t bytes = 0;
    for (auto _ : state) {
        // For nlohmann, dump(0) still puts each element on its own line, so 0 has to become the
        // argument-free call to get compact output.
        std::string out = spaces ? j.dump(spaces) : j.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_MorvelDumpCompact(benchmark::State& state)
{
    run_morvel(state, document(), 0);
}
void BM_NlohmannDumpCompact(benchmark::State& state)
{
    run_nlohmann(state, document(), 0);
}
void BM_MorvelDumpIndented(benchmark::State& state)
{
    run_morvel(state, document(), 2);
}
void BM_NlohmannDumpIndented(benchmark::State& state)
{
    run_nlohmann(state, document(), 2);
}
void BM_MorvelDumpNumbers(benchmark::State& state)
{
    run_morvel(state, numbers(), 0);
}
void BM_NlohmannDumpNumbers(benchmark::State& state)
{
    run_nlohmann(state, numbers(), 0);
}

void BM_MorvelDeepCopy(benchmark::State& state)
{
    morvel::Json j = morvel::Json::parse(document());
    for (auto _ : state) {
        // The copy is destroyed at the end of each iteration, so the time covers freeing the tree
        // as well as copying it.
        morvel::Json copy(j);
        benchmark::DoNotOptimize(&copy);
    }
    // Here the rate is in bytes of the source JSON text, not of the memory copied.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

} // namespace

// Each pair is registered side by side with the same text and indentation, so neighbouring rows of
// the table compare directly.
BENCHMARK(BM_MorvelDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MorvelDumpIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MorvelDumpNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MorvelDeepCopy)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
