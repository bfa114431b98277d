// The framework in front of Redis for bench/redis-bridge.sh: GET /r?k=KEY
// is answered with HttpResp::Redis(REDIS_URL, "GET", {KEY}) (one Redis GET,
// the JSON document as the reply), GET /hello with a short greeting, on
// 127.0.0.1:PORT, without an access log.
//
//   redis_bridge_server PORT REDIS_URL [CAP]
//
// CAP sets the most connections open to the Redis server at once
// (endpoint_params.max_connections, default 200); requests beyond it wait
// for a free one. The engine's event loops follow the CPUs of the affinity
// mask. Prints "listening PORT" once ready and serves until a character (or
// the end of input) arrives on standard input.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"
#include "util/CodeUtil.h"
#include "workflow/WFGlobal.h"

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PORT REDIS_URL [CAP]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[1]);
        return 2;
    }
    if (argc == 4) {
        int cap = atoi(argv[3]);
        if (cap <= 0) {
            fprintf(stderr, "%s: bad connection cap '%s'\n", argv[0], argv[3]);
            return 2;
        }
        // Before any other engine call: the engine keeps what it starts with.
        struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
        settings.endpoint_params.max_connections = (size_t)cap;
        WORKFLOW_library_init(&settings);
    }
    std::string url = argv[2];

    morvel::HttpServer server;
    server.GET("/r", [url](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->Redis(url, "GET", {morvel::CodeUtil::url_decode(req->query("k"))});
    });
    server.GET("/hello",
               [](const morvel::HttpReq *, morvel::HttpResp *resp) { resp->String("Hello !"); });

    return serve_on_loopback(server, port);
}
