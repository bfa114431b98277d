// The framework in front of Redis for bench/redis-bridge.sh: GET /r?k=KEY
// is answered with HttpResp::Redis(REDIS_URL, "GET", {KEY}) (one Redis GET,
// the JSON document as the reply), GET /wait with a 50 ms BLPOP that finds
// nothing (a request that waits on Redis), GET /hello with a short greeting, on
// 127.0.0.1:PORT, without an access log.
//
//   redis_bridge_server PORT REDIS_URL [MAX_CONNECTIONS]
//
// MAX_CONNECTIONS sets the most connections open to the Redis server at once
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

int main(int argc, char *argv[])
{
    int port;
    std::string url;
    if (int status = front_server_args(argc, argv, "REDIS_URL", &port, &url))
        return status;

    morvel::HttpServer server;
    server.GET("/r", [url](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->Redis(url, "GET", {morvel::CodeUtil::url_decode(req->query("k"))});
    });
    // A request that waits on Redis without loading anyone: BLPOP of a key
    // that never fills, for 50 ms.
    server.GET("/wait", [url](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->Redis(url, "BLPOP", {"morvel:bench:never", "0.05"});
    });
    server.GET("/hello",
               [](const morvel::HttpReq *, morvel::HttpResp *resp) { resp->String("Hello !"); });

    return serve_on_loopback(server, port);
}
