#pragma once

// Shared start-up of the examples: listen on the port given as the first
// argument (default 8888; 0 lets the system choose, and the port it chose
// is reported), serve until a character or the end of input
// arrives on standard input, then stop.

#include <cstdio>
#include <cstdlib>

#include <morvel/core/HttpServer.h>

inline int serve_until_input(morvel::HttpServer& server, int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8888;
    if (server.start(port) != 0)
    {
        fprintf(stderr, "cannot listen on port %u\n", port);
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    // stop() waits for running requests; it must not run on an engine
    // thread, which the main thread is not.
    server.stop();
    return 0;
}
