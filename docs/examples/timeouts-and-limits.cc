// A server with every limit set: what a server exposed to untrusted
// clients should start from (the defaults leave the request size and the
// time for a whole request unbounded).
//
//   curl http://127.0.0.1:8080/ping                        -> pong
//   head -c 100000 /dev/zero | curl --data-binary @- http://127.0.0.1:8080/ping
//       -> 413 (the limit is 64 KiB)
#include <cstdio>
#include <cstdlib>

#include <morvel/core/HttpServer.h>

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    morvel::HttpServer server;

    // Before start(); each setter returns the server. Durations in ms.
    server
        .max_connections(10000)            // beyond it: the oldest idle one closes
        .request_size_limit(64 * 1024)     // start line + headers + body, and inflated gzip
        .header_timeout(10 * 1000)         // start line and headers, from the first byte
        .receive_timeout(30 * 1000)        // the whole request, from the first byte
        .peer_response_timeout(10 * 1000)  // every read and write must progress
        .keep_alive_timeout(15 * 1000)     // idle time between requests
        .ssl_accept_timeout(5 * 1000);     // TLS handshake (TLS starts only)

    server.ROUTE("/ping",
                 [](const morvel::HttpReq*, morvel::HttpResp* resp) { resp->String("pong\n"); },
                 {"GET", "POST"});

    if (server.start(port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    server.stop();
    return 0;
}
