// Cost of one HTTP message on the server's hot path: parsing a request
// (a fresh message per request, as the server makes one per request) and
// building plus encoding the reply the framework sends.

#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include <string>

#include <benchmark/benchmark.h>

#include "workflow/HttpMessage.h"
#include "workflow/HttpUtil.h"

namespace
{

// What wrk sends.
const std::string kWrkRequest = "GET /?name=Ann HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A browser-like request: a dozen header lines, about 600 bytes.
const std::string kBrowserRequest =
    "GET /static/app.js?v=12 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/index.html\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; lang=en\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "If-None-Match: \"5f2b-1a3c\"\r\n"
    "\r\n";

std::string post_request(size_t body)
{
    // The header states exactly the number of 'j' bytes that follow, so the message is complete at
    // its last byte.
    return "POST /api/items HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body) + "\r\n\r\n" + std::string(body, 'j');
}

std::string chunked_request(size_t chunks, size_t chunk)
{
    char line[32];
    // Chunk sizes are written in hexadecimal: 256 gives the line "100".
    snprintf(line, sizeof line, "%zx\r\n", chunk);
    std::string s = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < chunks; i++)
        s += line + std::string(chunk, 'c') + "\r\n";
    // The zero-size chunk and the empty line end the body; without them the parser would still be
    // waiting for more.
    return s + "0\r\n\r\n";
}

// Feeds wire to a new request in the given number of pieces, which must not be 0, and expects the
// parser to report a complete message by the end.
void parse(benchmark::State& state, const std::string& wire, size_t pieces)
{
    // Rounded up, so there are never more than the requested pieces: 10 bytes in 3 pieces gives 4,
    // 4 and 2.
    size_t piece = (wire.size() + pieces - 1) / pieces;
    for (auto _ : state) {
        protocol::HttpRequest req;
        int ret = 0;
        for (size_t off = 0; off < wire.size(); off += piece) {
            // The last piece may be shorter. A new variable is used for each piece because
            // append() receives its address.
            size_t size = std::min(piece, wire.size() - off);
            ret = req.append(wire.data() + off, &size);
            // 0 means more input is needed, so feeding goes on; another value stops it, and only 1
            // passes the check below.
            if (ret != 0)
                break;
        }
        if (ret != 1)
            state.SkipWithError("parse failed");
        // Uses a parsed field so that the compiler cannot treat the parse as having no effect.
        benchmark::DoNotOptimize(req.get_request_uri());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_ParseWrkRequest(benchmark::State& state)
{
    parse(state, kWrkRequest, 1);
}
BENCHMARK(BM_ParseWrkRequest);

void BM_ParseBrowserRequest(benchmark::State& state)
{
    parse(state, kBrowserRequest, 1);
}
BENCHMARK(BM_ParseBrowserRequest);

// The same request arriving in three reads.
void BM_ParseBrowserRequestSplit(benchmark::State& state)
{
    parse(state, kBrowserRequest, 3);
}
BENCHMARK(BM_ParseBrowserRequestSplit);

void BM_ParsePost(benchmark::State& state)
{
    // The request text is built once, before the timed loop, and the temporary lives until parse()
    // returns.
    parse(state, post_request(static_cast<size_t>(state.range(0))), 1);
}
BENCHMARK(BM_ParsePost)->Arg(64)->Arg(4096)->Arg(65536);

void BM_ParseChunked(benchmark::State& state)
{
    // The argument is the number of 256-byte chunks, so 16 carries 4096 body bytes, the same as
    // the middle case of BM_ParsePost.
    parse(state, chunked_request(static_cast<size_t>(state.range(0)), 256), 1);
}
BENCHMARK(BM_ParseChunked)->Arg(1)->Arg(16);

// The reply of the bare benchmark server, built as the framework builds
// it: status, four header lines, a copied body; then encoded.
void BM_BuildAndEncodeReply(benchmark::State& state)
{
    struct iovec v[8];
    for (auto _ : state) {
        protocol::HttpResponse resp;
        resp.set_http_version("HTTP/1.1");
        protocol::HttpUtil::set_response_status(&resp, 200);
        resp.add_header_pair("Content-Type", "text/plain");
        resp.add_header_pair("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
        resp.append_output_body("Hello Ann !", 11);
        // Must equal the 11 bytes appended as the body: "Hello", a space, "Ann", a space and "!".
        resp.add_header_pair("Content-Length", "11");
        resp.add_header_pair("Connection", "Keep-Alive");
        int n = resp.encode(v, 8);
        // The check relies on encode() filling exactly two vectors for this reply; a change in how
        // it splits the output would be reported here as an error.
        if (n != 2)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(v[0].iov_base);
    }
}
BENCHMARK(BM_BuildAndEncodeReply);

// One whole request/response turn of the bare server's message work.
void BM_ParseRequestAndEncodeReply(benchmark::State& state)
{
    struct iovec v[8];
    for (auto _ : state) {
        protocol::HttpRequest req;
        // Set again for each message, since append() takes its address and may change it.
        size_t size = kWrkRequest.size();
        if (req.append(kWrkRequest.data(), &size) != 1)
            state.SkipWithError("parse failed");
        protocol::HttpResponse resp;
        resp.set_http_version("HTTP/1.1");
        protocol::HttpUtil::set_response_status(&resp, 200);
        resp.add_header_pair("Content-Type", "text/plain");
        resp.append_output_body("Hello Ann !", 11);
        resp.add_header_pair("Content-Length", "11");
        // The reply depends on the parsed request here, which ties the two halves of the turn
        // together. Unlike the reply above, this one has no Date header.
        resp.add_header_pair("Connection", req.is_keep_alive() ? "Keep-Alive" : "close");
        benchmark::DoNotOptimize(resp.encode(v, 8));
    }
}
BENCHMARK(BM_ParseRequestAndEncodeReply);

} // namespace

BENCHMARK_MAIN();
