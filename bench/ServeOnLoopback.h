#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "core/HttpServer.h"
#include "workflow/WFGlobal.h"

// Starts server on 127.0.0.1:port (over TLS with cert_file and key_file),
// prints "listening PORT" for the benchmark scripts, and serves until a
// character or the end of standard input. The process's exit status.
inline int serve_on_loopback(morvel::HttpServer& server, int port, const char *cert_file = nullptr,
                             const char *key_file = nullptr)
{
    if (server.start("127.0.0.1", (unsigned short)port, cert_file, key_file) != 0) {
        perror("start");
        return 1;
    }
    printf("listening %d\n", port);
    fflush(stdout);

    getchar();
    server.stop();
    return 0;
}

// The command line of the servers that front another server:
// PORT URL [MAX_CONNECTIONS]. MAX_CONNECTIONS, when given, sets
// endpoint_params.max_connections (connections per target the clients
// keep) before any other engine call, as the engine keeps what it starts
// with. Returns 0 with *port and *url set, or the exit status after a
// message on standard error.
inline int front_server_args(int argc, char *argv[], const char *url_name, int *port,
                             std::string *url)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PORT %s [MAX_CONNECTIONS]\n", argv[0], url_name);
        return 2;
    }
    *port = atoi(argv[1]);
    if (*port <= 0 || *port > 65535) {
        fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[1]);
        return 2;
    }
    if (argc == 4) {
        int max = atoi(argv[3]);
        if (max <= 0) {
            fprintf(stderr, "%s: bad connection count '%s'\n", argv[0], argv[3]);
            return 2;
        }
        struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
        settings.endpoint_params.max_connections = (size_t)max;
        WORKFLOW_library_init(&settings);
    }
    *url = argv[2];
    return 0;
}
