// Route patterns: literal segments, {name} parameters, prefix* wildcards,
// several methods on one route, ANY, and a default route.
//
//   curl http://127.0.0.1:8888/user/42           -> user 42
//   curl http://127.0.0.1:8888/files/css/a.css   -> file css/a.css
//   curl http://127.0.0.1:8888/img123/x.png      -> image img123/x.png
//   curl -X PUT http://127.0.0.1:8888/item       -> PUT on /item
//   curl -X OPTIONS http://127.0.0.1:8888/any    -> OPTIONS reached ANY
//   curl http://127.0.0.1:8888/nowhere           -> fallback for /nowhere
#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    // A parameter matches one path segment; the value arrives decoded
    // once (/user/John%20Doe gives "John Doe").
    server.GET("/user/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->String("user " + req->param("id") + "\n");
    });

    // A wildcard matches the rest of the path; match_path() holds it.
    server.GET("/files/*", [](const HttpReq* req, HttpResp* resp) {
        resp->String("file " + req->match_path() + "\n");
    });
    server.GET("/img*", [](const HttpReq* req, HttpResp* resp) {
        resp->String("image " + req->match_path() + "\n");
    });

    // One handler for several methods; unknown texts register ANY.
    server.ROUTE("/item",
                 [](const HttpReq* req, HttpResp* resp) {
                     resp->String(std::string(req->get_method()) + " on " + req->full_path() +
                                  "\n");
                 },
                 {"GET", "PUT", "DELETE"});

    // ANY serves every method without a handler of its own on the route.
    server.ROUTE(
        "/any",
        [](const HttpReq* req, HttpResp* resp) {
            resp->String(std::string(req->get_method()) + " reached ANY\n");
        },
        morvel::Verb::ANY);

    // Tried with the request's own method when its path finds nothing.
    server.GET("/fallback", [](const HttpReq* req, HttpResp* resp) {
        resp->String("fallback for " + req->current_path() + "\n");
    });
    server.set_default_route("/fallback");

    server.list_routes();
    return serve_until_input(server, argc, argv);
}
