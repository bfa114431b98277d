// greeting_server's route over HTTPS, for bench/tls-silent.sh: GET
// /?name=Ann answers "Hello Ann !".
//
//   tls_greeting_server PORT CERT KEY
//
// A TLS handshake may take 60 s (ssl_accept_timeout; nginx's default
// client_header_timeout bounds its handshakes so), so that the silent
// connections of a measurement stay for all of it; max_connections is the
// engine's default. Prints "listening PORT" once ready and serves until a
// character (or the end of input) arrives on standard input.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

int main(int argc, char *argv[])
{
    if (argc != 4 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
        fprintf(stderr, "usage: %s PORT CERT KEY\n", argv[0]);
        return 2;
    }

    morvel::HttpServer server;
    server.ssl_accept_timeout(60 * 1000);
    server.GET("/", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->String("Hello " + req->default_query("name", "undefined") + " !");
    });
    return serve_on_loopback(server, atoi(argv[1]), argv[2], argv[3]);
}
