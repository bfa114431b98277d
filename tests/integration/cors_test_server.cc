// The application the end-to-end tests of CORS policies talk to. Usage:
// cors_test_server. Two servers on 127.0.0.1, each at a port of the
// system's choice ("port N" on standard error, in this order, PORT and
// PORT2 below); a character or the end of standard input stops them.
//
// PORT: the server's policy "list" covers its own routes:
//   origins https://app.example and http://dev.example:8080 (given as
//   HTTP://Dev.Example:8080; "https://app.example/" is refused), methods PUT and DELETE besides GET, HEAD and
//   POST, headers X-Token and Content-Type, X-Request-Id exposed, max age
//   600 s, no credentials.
//   GET /items          "items", with X-Request-Id and Vary: Accept-Encoding
//   PUT /items/{id}     "put ID"
//   GET, OPTIONS /opts  "opts METHOD" (OPTIONS through ANY)
//   GET /fail           throws: the 500
//   GET /own            sets its own Access-Control-Allow-Origin "*"
//   GET /stream?cond=C  a push stream
//   GET /proxied        the reply of PORT2's /upstream, relayed (Http)
//   /cred/...  a blueprint with policy "cred": any origin, credentials,
//              any header, PATCH besides the safelisted methods
//     GET, PATCH /cred/me
//   /open/...  a blueprint with policy "open": any origin without
//              credentials, every header exposed ("*")
//     GET /open/pub
//     GET /open/inner/x  from a blueprint without a policy mounted in it
//     GET /open/own/x    from a blueprint with its own policy (origin
//                        https://other.example only) mounted in it
// PORT2: no server policy.
//   GET /api/x      from a blueprint with policy "open"
//   GET /plain      no policy covers it
//   GET /upstream   "upstream", with Access-Control-Allow-Origin "*" and
//                   Vary: Accept-Encoding of its own

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ServeUntilInput.h"
#include "core/BluePrint.h"
#include "core/Cors.h"
#include "core/HttpServer.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

morvel::Cors list_policy()
{
    morvel::Cors cors;
    // The third is the first as browsers send it; the last is no origin
    // (a path) and is left out with a message.
    cors.allow_origins({"https://app.example", "HTTP://Dev.Example:8080", "https://app.example:443",
                        "https://app.example/"})
        .allow_methods({"PUT", "DELETE"})
        .allow_headers({"X-Token", "Content-Type"})
        .expose_headers({"X-Request-Id"})
        .max_age(600);
    return cors;
}

morvel::Cors open_policy()
{
    morvel::Cors cors;
    cors.allow_any_origin().expose_headers({"*"});
    return cors;
}

// second's port is read when a request comes, as it is known only once
// second listens.
void main_routes(morvel::HttpServer& server, const morvel::HttpServer& second)
{
    server.set_cors(list_policy());
    server.GET("/items", [](const HttpReq*, HttpResp* resp) {
        resp->add_header("X-Request-Id", "7");
        resp->add_header("Vary", "Accept-Encoding");
        resp->String("items");
    });
    server.PUT("/items/{id}",
               [](const HttpReq* req, HttpResp* resp) { resp->String("put " + req->param("id")); });
    server.ROUTE("/opts",
                 [](const HttpReq* req, HttpResp* resp) {
                     resp->String(std::string("opts ") + req->get_method());
                 },
                 {"GET", "OPTIONS"});
    server.GET("/fail", [](const HttpReq*, HttpResp*) { throw std::runtime_error("failed"); });
    server.GET("/own", [](const HttpReq*, HttpResp* resp) {
        resp->add_header("Access-Control-Allow-Origin", "*");
        resp->String("own");
    });
    server.GET("/stream", [](const HttpReq* req, HttpResp* resp) {
        resp->Push(req->query("cond"), [](std::string& data) { data = "tick\n"; });
    });
    server.GET("/proxied", [&second](const HttpReq*, HttpResp* resp) {
        resp->Http("http://127.0.0.1:" + std::to_string(second.listen_port()) + "/upstream");
    });

    morvel::BluePrint cred;
    cred.GET("/me", [](const HttpReq*, HttpResp* resp) { resp->String("me"); });
    cred.PATCH("/me", [](const HttpReq*, HttpResp* resp) { resp->String("patched"); });
    morvel::Cors cred_policy;
    cred_policy.allow_any_origin().allow_credentials().allow_any_header().allow_methods({"PATCH"});
    // After the routes: the policy covers them all the same.
    cred.set_cors(cred_policy);
    server.register_blueprint(cred, "/cred");

    morvel::BluePrint inner;
    inner.GET("/x", [](const HttpReq*, HttpResp* resp) { resp->String("inner"); });
    morvel::BluePrint own;
    own.set_cors(morvel::Cors().allow_origin("https://other.example"));
    own.GET("/x", [](const HttpReq*, HttpResp* resp) { resp->String("own policy"); });
    morvel::BluePrint open;
    open.set_cors(open_policy());
    open.GET("/pub", [](const HttpReq*, HttpResp* resp) { resp->String("pub"); });
    open.add_blueprint(inner, "/inner");
    open.add_blueprint(own, "/own");
    server.register_blueprint(open, "/open");
}

void second_routes(morvel::HttpServer& server)
{
    morvel::BluePrint api;
    api.set_cors(open_policy());
    api.GET("/x", [](const HttpReq*, HttpResp* resp) { resp->String("api"); });
    server.register_blueprint(api, "/api");
    server.GET("/plain", [](const HttpReq*, HttpResp* resp) { resp->String("plain"); });
    server.GET("/upstream", [](const HttpReq*, HttpResp* resp) {
        resp->add_header("Access-Control-Allow-Origin", "*");
        resp->add_header("Vary", "Accept-Encoding");
        resp->String("upstream");
    });
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1)
    {
        fprintf(stderr, "usage: cors_test_server\n");
        return 2;
    }
    morvel::HttpServer server;
    morvel::HttpServer second;
    main_routes(server, second);
    second_routes(second);

    return serve_until_input({&server, &second});
}
