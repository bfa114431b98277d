#pragma once

// The start and end of every end-to-end test server: each server listens
// on 127.0.0.1 at a port of the system's choice and writes "port N" to
// standard error once it listens, so that the test connects to the port
// the server holds (a port picked by the test and bound later could be
// taken in between). serve_until_input() starts the servers in order,
// writes "ready", serves until a character or the end of standard input
// arrives, then stops them, the last started first.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/HttpServer.h"

// Starts server on port (0: the system's choice), over TLS when cert and
// key are given, and reports the port it got. Returns that port, or 0 with
// "start failed: ..." on standard error.
inline unsigned short start_and_report(morvel::HttpServer& server, unsigned short port = 0,
                                       const char* cert = nullptr, const char* key = nullptr)
{
    int ret = cert ? server.start("127.0.0.1", port, cert, key) : server.start("127.0.0.1", port);
    if (ret != 0)
    {
        fprintf(stderr, "start failed: %s\n", strerror(errno));
        return 0;
    }
    unsigned short got = server.listen_port();
    if (got == 0)
    {
        fprintf(stderr, "start failed: no address: %s\n", strerror(errno));
        server.stop();
        return 0;
    }
    fprintf(stderr, "port %u\n", static_cast<unsigned>(got));
    return got;
}

// Writes "ready", waits for standard input, then stops the servers, the
// last first.
inline int serve_started_until_input(const std::vector<morvel::HttpServer*>& started)
{
    fprintf(stderr, "ready\n");
    getchar();
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        (*it)->stop();
    return 0;
}

// Returns the exit status: 0, or 1 when a server did not start (those
// started are stopped).
inline int serve_until_input(const std::vector<morvel::HttpServer*>& servers)
{
    std::vector<morvel::HttpServer*> started;
    for (morvel::HttpServer* server : servers)
    {
        if (start_and_report(*server) == 0)
        {
            for (auto it = started.rbegin(); it != started.rend(); ++it)
                (*it)->stop();
            return 1;
        }
        started.push_back(server);
    }
    return serve_started_until_input(started);
}
