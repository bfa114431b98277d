// greeting_server: GET /?name=Ann answers "Hello Ann !" on port 8888 until a
// character (or the end of input) arrives on standard input.

#include <cstdio>
#include <string>

#include "core/HttpServer.h"

int main()
{
    morvel::HttpServer server;

    server.GET("/", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        // The raw query value: not percent-decoded, "+" not turned into a
        // blank; a present but empty name stays empty.
        static const std::string kName = "name";
        static const std::string kDefaultName = "undefined";
        std::string body = "Hello " + req->default_query(kName, kDefaultName) + " !";
        resp->String(std::move(body));
    });

    if (server.start(8888) == 0)
    {
        getchar();
        server.stop();
    }
    else
    {
        fprintf(stderr, "Cannot open port 8888 and start the server!!");
    }
    return 0;
}
