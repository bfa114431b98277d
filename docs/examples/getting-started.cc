// The first application: one route, a query parameter, the access log.
//
//   ./getting-started 8080
//   curl 'http://127.0.0.1:8080/hello?name=Ann'   -> Hello Ann
#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;

    morvel::HttpServer server;

    // Runs on the event loop that received the request: it must not block.
    server.GET("/hello", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        static const std::string nobody = "nobody";
        resp->String("Hello " + req->default_query("name", nobody) + "\n");
    });

    // One line per request on standard error, after its reply.
    server.track();

    if (server.start(port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    // Waits for the requests in progress; never call it on an engine thread.
    server.stop();
    return 0;
}
