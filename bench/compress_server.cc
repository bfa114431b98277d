// A framework server for the compression comparison with nginx
// (bench/compress-vs-nginx.sh): answers GET /json with the bytes of the file
// BODY as application/json, under a compression policy with the default
// levels (gzip 1, as nginx's gzip_comp_level; br 4; zstd 3) and no access
// log, on 127.0.0.1:PORT. The body is copied into each reply, as a
// handler's own text would be.
//
//   compress_server PORT BODY
//
// The engine's event loops follow the CPUs of the affinity mask. Prints
// "listening PORT" once ready and serves until a character (or the end of
// input) arrives on standard input.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ServeOnLoopback.h"
#include "core/Compression.h"
#include "core/HttpServer.h"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT BODY\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (port <= 0 || port > 65535 || !in || body.empty()) {
        fprintf(stderr, "%s: bad port '%s' or no file '%s'\n", argv[0], argv[1], argv[2]);
        return 2;
    }

    morvel::HttpServer server;
    server.set_compression(morvel::Compression());
    server.GET("/json", [&body](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->headers["Content-Type"] = "application/json";
        resp->String(body);
    });

    return serve_on_loopback(server, port);
}
