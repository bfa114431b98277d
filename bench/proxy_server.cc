// A framework reverse proxy for the comparison with nginx's proxy_pass
// (bench/proxy-vs-nginx.sh): GET /hello is answered with HttpResp::Http of
// UPSTREAM_URL, on 127.0.0.1:PORT, without an access log.
//
//   proxy_server PORT UPSTREAM_URL [IDLE]
//
// IDLE sets how many idle connections to one upstream each event loop
// keeps for reuse (the engine's endpoint_params.max_connections, default
// 200), as nginx's "keepalive" does per worker. The engine's event loops
// follow the CPUs of the affinity mask (so `taskset -c 0-1` gives 2), and
// each loop's client tasks use the loop's own pool. Prints "listening
// PORT" once ready and serves until a character (or the end of input)
// arrives on standard input, then stops the server.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"
#include "workflow/WFGlobal.h"

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PORT UPSTREAM_URL [IDLE]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[1]);
        return 2;
    }
    if (argc == 4) {
        int idle = atoi(argv[3]);
        if (idle <= 0) {
            fprintf(stderr, "%s: bad idle connection count '%s'\n", argv[0], argv[3]);
            return 2;
        }
        // Before any other engine call: the engine keeps what it starts with.
        struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
        settings.endpoint_params.max_connections = (size_t)idle;
        WORKFLOW_library_init(&settings);
    }
    std::string upstream = argv[2];

    morvel::HttpServer server;
    server.GET("/hello", [upstream](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->Http(upstream);
    });

    return serve_on_loopback(server, port);
}
