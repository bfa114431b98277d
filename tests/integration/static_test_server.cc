// The application the static-file tests talk to. Usage:
//
//   static_test_server PORT ROOT FILE LATE_ROOT
//
// publishes the directory ROOT under /static and the file FILE under
// /single; LATE_ROOT does not exist when /late is published (the test
// creates it afterwards). /static/* first has a GET route of its own that
// the mount replaces, and /plain sends FILE with HttpResp::File, the reply
// the static routes build on. A character or the end of standard input
// stops the server.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: static_test_server PORT ROOT FILE LATE_ROOT\n");
        return 2;
    }
    const std::string file = argv[3];

    morvel::HttpServer server;
    server.GET("/static/*",
               [](const HttpReq*, HttpResp* resp) { resp->String("the route Static replaces"); });
    server.GET("/plain", [file](const HttpReq*, HttpResp* resp) { resp->File(file); });

    server.Static("/static", argv[2]);
    server.Static("/single", argv[3]);
    server.Static("/late", argv[4]);

    return serve_until_input({{&server, argv[1]}});
}
