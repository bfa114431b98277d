// The application the static-file tests talk to. Usage:
//
//   static_test_server ROOT FILE LATE_ROOT
//
// serves on 127.0.0.1 at a port of the system's choice ("port N" on
// standard error), publishes the directory ROOT under /static and the
// file FILE under /single; LATE_ROOT does not exist when /late is
// published (the test creates it afterwards). /static/* first has a GET
// route of its own that the mount replaces, and /plain sends FILE with HttpResp::File, the reply
// the static routes build on. /both/* answers GET and HEAD alike with the
// static reply for ROOT/<rest>, so that HEAD can be compared with GET. Two
// suffixes get types of the application's: qqdoc a new one, md another.
// A character or the end of standard input stops the server.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServeUntilInput.h"
#include "core/HttpDef.h"
#include "core/HttpFile.h"
#include "core/HttpServer.h"

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        fprintf(stderr, "usage: static_test_server ROOT FILE LATE_ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string file = argv[2];
    if (!morvel::ContentType::set_file_type("qqdoc", "application/x-qq-doc") ||
        !morvel::ContentType::set_file_type("md", "text/markdown; charset=utf-8"))
    {
        fprintf(stderr, "set_file_type refused a type\n");
        return 2;
    }

    morvel::HttpServer server;
    server.GET("/static/*",
               [](const HttpReq*, HttpResp* resp) { resp->String("the route Static replaces"); });
    server.GET("/plain", [file](const HttpReq*, HttpResp* resp) { resp->File(file); });
    server.ROUTE("/both/*",
                 [root](const HttpReq* req, HttpResp* resp) {
                     int code =
                         morvel::HttpFile::send_static(root + "/" + req->match_path(), req, resp);
                     if (code != 0)
                         resp->Error(code);
                 },
                 {"GET", "HEAD"});

    server.Static("/static", argv[1]);
    server.Static("/single", argv[2]);
    server.Static("/late", argv[3]);

    return serve_until_input({&server});
}
