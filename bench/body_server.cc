// A framework server of large request and reply bodies for
// bench/bodies-memory.sh, which measures its memory while they pass:
//
//   POST|PUT /save/{name}   the body becomes the file DIR/name; "saved N"
//   POST /string            the handler asks for the body as a string;
//                           "N bytes"
//   POST /limited           the same under a body limit of LIMIT bytes
//                           (decoded size of a compressed body)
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
    // The bodies here are large on purpose.
    server.request_size_limit(SIZE_MAX);

    server.ROUTE("/save/{name}",
                 [dir](const morvel::HttpReq *req, morvel::HttpResp *resp) {
                     std::string& body = req->body();
                     std::string note = "saved " + std::to_string(body.size()) + "\n";
                     resp->Save(dir + "/" + req->param("name"), std::move(body), note);
                 },
                 {"POST", "PUT"});

    server.POST("/string", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->String(std::to_string(req->body().size()) + " bytes\n");
    });

    server.POST("/limited", [limit](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        const std::string& body = req->body();
        if (body.size() > limit) {
            resp->set_status(413);
            resp->String("over the limit\n");
            return;
        }
        resp->String(std::to_string(body.size()) + " bytes\n");
    });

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
