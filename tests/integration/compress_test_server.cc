// The application the end-to-end tests of compression talk to. Usage:
// compress_test_server DIR. Two servers on 127.0.0.1, each at a port of
// the system's choice ("port N" on standard error, in this order, PORT
// and PORT2 below); a character or the end of standard input stops them.
//
// PORT: the server's default policy (br, zstd, gzip; 1 KiB minimum).
//   GET, HEAD /text?n=N      N bytes of text, text/plain by default
//   GET /json?n=N            N bytes of JSON
//   GET /png?n=N             N bytes typed image/png
//   GET /status?code=C&n=N   N bytes of text with status C
//   GET /coded               2000 bytes with the handler's own
//                            Content-Encoding "br"
//   GET /vary?n=N            N bytes of text with the handler's Vary: Origin
//   GET /explicit            set_compress(GZIP), then 2000 bytes of text
//   GET /explicit/before     "plain part; " appended before set_compress,
//                            "gzip part" after
//   /gz/...     a blueprint whose policy offers gzip alone, no minimum
//     GET /gz/small          "small"
//     GET /gz/inner/small    from a blueprint with a zstd-only policy,
//                            mounted in it: the innermost policy wins
//     GET /gz/plain/small    from one without a policy: gzip's
//   /order/...  a blueprint whose policy prefers gzip, then zstd, then br
//     GET /order/text?n=N
//   GET /files/...           DIR published (Static)
//   GET, HEAD /both/...      the static reply for DIR/<rest>, so that HEAD
//                            can be compared with GET
// PORT2: no server policy.
//   GET /text?n=N            as PORT's
//   GET /bp/text?n=N         from a blueprint with the default policy

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServeUntilInput.h"
#include "core/BluePrint.h"
#include "core/Compression.h"
#include "core/HttpFile.h"
#include "core/HttpServer.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// n bytes of text that compresses, not a single repeated byte.
std::string text_of(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i) + " of the reply text\n";
    s.resize(n);
    return s;
}

size_t size_query(const HttpReq* req)
{
    return static_cast<size_t>(atol(req->query("n").c_str()));
}

void text(const HttpReq* req, HttpResp* resp)
{
    resp->String(text_of(size_query(req)));
}

void main_routes(morvel::HttpServer& server, const std::string& dir)
{
    server.set_compression(morvel::Compression());
    server.GET("/text", text);
    server.HEAD("/text", text);
    server.GET("/json", [](const HttpReq* req, HttpResp* resp) {
        std::string body = "[\"" + text_of(size_query(req)) + "\"]";
        resp->headers["Content-Type"] = "application/json";
        resp->String(std::move(body));
    });
    server.GET("/png", [](const HttpReq* req, HttpResp* resp) {
        resp->headers["Content-Type"] = "image/png";
        resp->String(text_of(size_query(req)));
    });
    server.GET("/status", [](const HttpReq* req, HttpResp* resp) {
        resp->set_status(atoi(req->query("code").c_str()));
        resp->String(text_of(size_query(req)));
    });
    server.GET("/coded", [](const HttpReq*, HttpResp* resp) {
        resp->headers["Content-Encoding"] = "br";
        resp->String(text_of(2000));
    });
    server.GET("/vary", [](const HttpReq* req, HttpResp* resp) {
        resp->headers["Vary"] = "Origin";
        resp->String(text_of(size_query(req)));
    });
    server.GET("/explicit", [](const HttpReq*, HttpResp* resp) {
        resp->set_compress(morvel::Compress::GZIP);
        resp->String(text_of(2000));
    });
    server.GET("/explicit/before", [](const HttpReq*, HttpResp* resp) {
        resp->String("plain part; ");
        resp->set_compress(morvel::Compress::GZIP);
        resp->String("gzip part");
    });

    morvel::BluePrint inner;
    inner.set_compression(morvel::Compression().codings({"zstd"}).min_size(0));
    inner.GET("/small", [](const HttpReq*, HttpResp* resp) { resp->String("small"); });
    morvel::BluePrint plain;
    plain.GET("/small", [](const HttpReq*, HttpResp* resp) { resp->String("small"); });
    morvel::BluePrint gz;
    gz.GET("/small", [](const HttpReq*, HttpResp* resp) { resp->String("small"); });
    gz.add_blueprint(inner, "/inner");
    gz.add_blueprint(plain, "/plain");
    // After the routes: the policy covers them all the same.
    gz.set_compression(morvel::Compression().codings({"gzip"}).min_size(0));
    server.register_blueprint(gz, "/gz");

    morvel::BluePrint order;
    order.set_compression(morvel::Compression().codings({"gzip", "zstd", "br"}));
    order.GET("/text", text);
    server.register_blueprint(order, "/order");

    server.Static("/files", dir.c_str());
    server.ROUTE("/both/*",
                 [dir](const HttpReq* req, HttpResp* resp) {
                     int code =
                         morvel::HttpFile::send_static(dir + "/" + req->match_path(), req, resp);
                     if (code != 0)
                         resp->Error(code);
                 },
                 {"GET", "HEAD"});
}

void second_routes(morvel::HttpServer& server)
{
    server.GET("/text", text);
    morvel::BluePrint bp;
    bp.set_compression(morvel::Compression());
    bp.GET("/text", text);
    server.register_blueprint(bp, "/bp");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: compress_test_server DIR\n");
        return 2;
    }
    // Configuration mistakes are reported and left out.
    morvel::Compression().codings({"lzma"}).level("gzip", 12).types({"nonsense"});
    morvel::HttpServer server;
    main_routes(server, argv[1]);
    morvel::HttpServer second;
    second_routes(second);
    return serve_until_input({&server, &second});
}
