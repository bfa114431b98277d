#pragma once

#include <stdio.h>

#include "core/HttpServer.h"

// Starts server on 127.0.0.1:port, prints "listening PORT" for the
// benchmark scripts, and serves until a character or the end of standard
// input. The process's exit status.
inline int serve_on_loopback(morvel::HttpServer& server, int port)
{
    if (server.start("127.0.0.1", (unsigned short)port) != 0) {
        perror("start");
        return 1;
    }
    printf("listening %d\n", port);
    fflush(stdout);

    getchar();
    server.stop();
    return 0;
}
