// A framework server for the static-file comparison with nginx
// (bench/static-vs-nginx.sh): publishes the directory DOCROOT under
// /static with HttpServer::Static, on 127.0.0.1:PORT, without an access log.
//
//   static_server PORT DOCROOT
//
// The engine's event loops follow the CPUs of the affinity mask (so
// `taskset -c 0-3` gives 4). Prints "listening PORT" once ready and serves
// until a character (or the end of input) arrives on standard input, then
// stops the server.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT DOCROOT\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    struct stat st;
    if (port <= 0 || port > 65535 || stat(argv[2], &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: bad port '%s' or no directory '%s'\n", argv[0], argv[1], argv[2]);
        return 2;
    }

    morvel::HttpServer server;
    server.Static("/static", argv[2]);

    return serve_on_loopback(server, port);
}
