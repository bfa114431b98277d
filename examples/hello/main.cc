// The smallest application: one route, one answer.
//
//   curl 'http://127.0.0.1:8888/hello?name=Ann'    -> Hello Ann
#include "../ServeUntilInput.h"

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    // A Handler runs on the engine thread that received the request, so it
    // must not block. Query values arrive exactly as written (not decoded).
    server.GET("/hello", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        static const std::string kNobody = "nobody";
        resp->String("Hello " + req->default_query("name", kNobody) + "\n");
    });

    // One line per request on standard error, after its reply.
    server.track();
    return serve_until_input(server, argc, argv);
}
