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
//   GET  /gen?size=N        a generated reply of N bytes ('x's)
//   GET|PUT /proxy/{path}   HttpResp::Http of UPSTREAM_URL/{path}
//
//   body_server PORT DIR UPSTREAM_URL LIMIT
//
// Prints "listening PORT" once ready and serves until a character (or the
// end of input) arrives on standard input, then stops the server.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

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
        size_t size = (size_t)atoll(req->default_query("size", "0").c_str());
        resp->String(std::string(size, 'x'));
    });

    server.ROUTE("/proxy/*",
                 [upstream](const morvel::HttpReq *req, morvel::HttpResp *resp) {
                     // The whole reply is held in memory: no bound but memory.
                     resp->Http(upstream + "/" + req->match_path(), 0, SIZE_MAX);
                 },
                 {"GET", "PUT"});

    return serve_on_loopback(server, port);
}
