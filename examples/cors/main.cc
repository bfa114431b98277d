// CORS: which web pages (origins) may call this server from a browser. A
// policy set on the server covers its routes; one set on a blueprint covers
// the routes mounted from it instead. The server answers preflights itself
// and adds the Access-Control-* headers to every reply, errors included.
//
//   # a preflight of the front end's PUT with a JSON body: 204, allowed
//   curl -i -X OPTIONS -H 'Origin: https://app.example.com' \
//        -H 'Access-Control-Request-Method: PUT' \
//        -H 'Access-Control-Request-Headers: content-type' \
//        http://127.0.0.1:8888/notes/1
//   # another site's preflight: 403
//   curl -i -X OPTIONS -H 'Origin: https://elsewhere.example' \
//        -H 'Access-Control-Request-Method: PUT' http://127.0.0.1:8888/notes/1
//   # the public blueprint answers every origin with "*"
//   curl -i -H 'Origin: https://elsewhere.example' http://127.0.0.1:8888/public/status
#include "../ServeUntilInput.h"
#include <morvel/core/Cors.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    // The API serves one front end, which sends its session cookie along
    // (credentials): replies name the origin, never "*".
    morvel::Cors api;
    api.allow_origins({"https://app.example.com", "http://localhost:3000"})
        .allow_methods({"PUT", "DELETE"})
        .allow_headers({"Content-Type", "X-CSRF-Token"})
        .expose_headers({"X-Note-Version"})
        .allow_credentials()
        .max_age(600);
    server.set_cors(api);

    server.GET("/notes/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->add_header("X-Note-Version", "3");
        resp->String("note " + req->param("id") + "\n");
    });
    server.PUT("/notes/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->String("saved note " + req->param("id") + "\n");
    });

    // Read-only data any page may fetch, without credentials.
    morvel::BluePrint pub;
    pub.GET("/status", [](const HttpReq*, HttpResp* resp) { resp->String("up\n"); });
    morvel::Cors anyone;
    anyone.allow_any_origin();
    pub.set_cors(anyone);
    server.register_blueprint(pub, "/public");

    return serve_until_input(server, argc, argv);
}
