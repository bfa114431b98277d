// Routes: literal segments, {name} parameters, wildcards, several methods,
// ANY, a blueprint mounted under a prefix, and a default route.
//
//   curl http://127.0.0.1:8080/users/42            -> user 42
//   curl -X DELETE http://127.0.0.1:8080/users/42  -> deleted 42
//   curl http://127.0.0.1:8080/files/css/a.css     -> file css/a.css
//   curl http://127.0.0.1:8080/api/v1/status       -> ok
//   curl -X OPTIONS http://127.0.0.1:8080/any      -> OPTIONS reached ANY
//   curl http://127.0.0.1:8080/nowhere             -> no route for /nowhere
//   curl http://127.0.0.1:8080/todos               -> all todos
//   curl http://127.0.0.1:8080/todos/7             -> todo 7
//   curl -I http://127.0.0.1:8080/users/42         -> 200, the GET's headers
//   curl -X PUT http://127.0.0.1:8080/fallback     -> 405, Allow, JSON errmsg
#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    morvel::HttpServer server;

    // {id} matches one segment; the literal route wins over it.
    server.GET("/users/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->String("user " + req->param("id") + "\n");
    });
    server.GET("/users/me", [](const HttpReq*, HttpResp* resp) { resp->String("it is you\n"); });
    server.DELETE("/users/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->String("deleted " + req->param("id") + "\n");
    });

    // A trailing * takes the rest of the path, in match_path().
    server.GET("/files/*", [](const HttpReq* req, HttpResp* resp) {
        resp->String("file " + req->match_path() + "\n");
    });

    // ANY serves every method that has no handler of its own on the route.
    server.ROUTE(
        "/any",
        [](const HttpReq* req, HttpResp* resp) {
            resp->String(std::string(req->get_method()) + " reached ANY\n");
        },
        morvel::Verb::ANY);

    // A blueprint is built on its own and mounted (copied) under a prefix.
    morvel::BluePrint api;
    api.GET("/status", [](const HttpReq*, HttpResp* resp) { resp->String("ok\n"); });
    api.POST("/echo", [](const HttpReq* req, HttpResp* resp) { resp->String(req->body()); });
    server.register_blueprint(api, "/api/v1");

    // A collection and its items: the blueprint's "/" becomes /todos.
    morvel::BluePrint todos;
    todos.GET("/", [](const HttpReq*, HttpResp* resp) { resp->String("all todos\n"); });
    todos.GET("/{id}", [](const HttpReq* req, HttpResp* resp) {
        resp->String("todo " + req->param("id") + "\n");
    });
    server.register_blueprint(todos, "/todos");

    // Tried, with the request's own method, when the path finds no route.
    server.GET("/fallback", [](const HttpReq* req, HttpResp* resp) {
        resp->String("no route for " + req->current_path() + "\n");
    });
    server.set_default_route("/fallback");

    server.list_routes();  // "[MORVEL] GET\t/users/{id}" ... on standard error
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
