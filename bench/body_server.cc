// A framework server of large request and reply bodies for
// bench/bodies-memory.sh, which measures its memory while they pass:
//
//   POST|PUT /save/{name}   the body becomes the file DIR/name (Save of
//                           the request's body, spilled to DIR past the
//                           server's body_memory_limit); "saved N"
//   POST /string            the handler asks for the body as a string;
//                           "N bytes"
//   POST /limited           the same under a route body limit of LIMIT
//                           bytes (decoded size of a compressed body)
//   GET  /gen?size=N        a generated reply of N bytes ('x's), streamed
//                           (HttpResp::Stream) as the client reads it
//   GET|PUT /proxy/{path}   HttpResp::Http of UPSTREAM_URL/{path}
//
//   body_server PORT DIR UPSTREAM_URL LIMIT
//
// Prints "listening PORT" once ready and serves until a character (or the
// end of input) arrives on standard input, then stops the server.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

// The body of GET /gen: 'x's written to a streamed reply as fast as the
// client takes them, from the handler first and then from the drained
// callback on the connection's loop; the lock keeps those two apart.
struct Generator
{
    std::mutex mutex;
    uint64_t left = 0;
    morvel::HttpStream out;

    void pump()
    {
        static const std::string block(64 * 1024, 'x');
        std::lock_guard<std::mutex> lock(mutex);
        while (left > 0) {
            size_t want = (size_t)std::min<uint64_t>(left, block.size());
            ssize_t n = out->write(block.data(), want);
            if (n < 0)
                return; // the client has gone
            left -= (uint64_t)n;
            if ((size_t)n < want)
                return; // full: the drained callback goes on
        }
        out->end();
    }
};

int main(int argc, char *argv[])
{
    if (argc != 5 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535 || atoll(argv[4]) <= 0) {
        fprintf(stderr, "usage: %s PORT DIR UPSTREAM_URL LIMIT\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    std::string dir = argv[2];
    std::string upstream = argv[3];
    size_t limit = (size_t)atoll(argv[4]);

    morvel::HttpServer server;
    // Spilled bodies on the disk that the saved files go to.
    server.spill_dir(dir);

    server.ROUTE("/save/{name}",
                 [dir](const morvel::HttpReq *req, morvel::HttpResp *resp) {
                     std::string note = "saved " + std::to_string(req->body_file().size) + "\n";
                     resp->Save(dir + "/" + req->param("name"), req, note);
                 },
                 {"POST", "PUT"});

    server.POST("/string", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->String(std::to_string(req->body().size()) + " bytes\n");
    });

    server.POST("/limited", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->String(std::to_string(req->body().size()) + " bytes\n");
    });
    server.set_body_limit("/limited", limit);

    server.GET("/gen", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        auto gen = std::make_shared<Generator>();
        gen->left = (uint64_t)atoll(req->default_query("size", "0").c_str());
        gen->out = resp->Stream();
        gen->out->on_drained([gen] { gen->pump(); });
        gen->pump();
    });

    server.ROUTE("/proxy/*",
                 [upstream](const morvel::HttpReq *req, morvel::HttpResp *resp) {
                     resp->Http(upstream + "/" + req->match_path());
                 },
                 {"GET", "PUT"});

    return serve_on_loopback(server, port);
}
