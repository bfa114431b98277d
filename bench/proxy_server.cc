// A framework reverse proxy for the comparison with nginx's proxy_pass
// (bench/proxy-vs-nginx.sh): GET /hello is answered with HttpResp::Http of
// UPSTREAM_URL, on 127.0.0.1:PORT, without an access log.
//
//   proxy_server PORT UPSTREAM_URL [MAX_CONNECTIONS]
//
// MAX_CONNECTIONS caps the connections open to one upstream over all event
// loops, idle or in use (the engine's endpoint_params.max_connections,
// default 200); idle ones are kept until their idle time ends. The engine's
// event loops follow the CPUs of the affinity mask (so `taskset -c 0-1`
// gives 2), and a client task prefers the idle connections of its own
// loop. Prints "listening
// PORT" once ready and serves until a character (or the end of input)
// arrives on standard input, then stops the server.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

int main(int argc, char *argv[])
{
    int port;
    std::string upstream;
    if (int status = front_server_args(argc, argv, "UPSTREAM_URL", &port, &upstream))
        return status;

    morvel::HttpServer server;
    server.GET("/hello", [upstream](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->Http(upstream);
    });

    return serve_on_loopback(server, port);
}
