// Blueprints: a set of routes built on its own and mounted under a prefix,
// here once as /api/v1 and once as /api/v2.
//
//   curl http://127.0.0.1:8888/api/v1/status     -> ok
//   curl http://127.0.0.1:8888/api/v2/echo/abc   -> abc
#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

static void add_api_routes(morvel::BluePrint& bp)
{
    bp.GET("/status", [](const HttpReq*, HttpResp* resp) { resp->String("ok\n"); });
    bp.GET("/echo/{word}",
           [](const HttpReq* req, HttpResp* resp) { resp->String(req->param("word") + "\n"); });
}

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    // Mounting copies the routes, so the blueprint may go away afterwards.
    {
        morvel::BluePrint api;
        add_api_routes(api);
        server.register_blueprint(api, "/api/v1");
        server.register_blueprint(api, "/api/v2/");
    }

    server.list_routes();
    return serve_until_input(server, argc, argv);
}
