#pragma once

// The end of every end-to-end test server's main: start the servers, each
// on 127.0.0.1 at its port (a decimal text from the command line), write
// "ready" to standard error, serve until a character or the end of
// standard input arrives, then stop them, the last started first. Returns
// the exit status: 0, or 1 when a server did not start (those started are
// stopped).

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/HttpServer.h"

inline int
serve_until_input(const std::vector<std::pair<morvel::HttpServer*, const char*>>& servers)
{
    std::vector<morvel::HttpServer*> started;
    for (const auto& [server, port] : servers)
    {
        if (server->start("127.0.0.1", static_cast<unsigned short>(atoi(port))) != 0)
        {
            perror("start");
            for (auto it = started.rbegin(); it != started.rend(); ++it)
                (*it)->stop();
            return 1;
        }
        started.push_back(server);
    }
    fprintf(stderr, "ready\n");
    getchar();
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        (*it)->stop();
    return 0;
}
