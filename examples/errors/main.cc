// Exceptions in handlers: what escapes application code never takes the
// server down. The request fails instead: its reply is a 500 with the body
// {"errmsg":"Internal Server Error"} (whatever the handler had put in the
// response is dropped), one line on standard error names the code, the
// method, the path and what(), and the aspects and the access log still
// see the request, with its 500.
//
//   curl 'http://127.0.0.1:8888/div?a=7&b=2'    -> 3
//   curl 'http://127.0.0.1:8888/div?a=7&b=x'    -> 500: std::stol threw
//   curl 'http://127.0.0.1:8888/div?a=7&b=0'    -> 400, answered on purpose
//   curl 'http://127.0.0.1:8888/later'          -> 500 from a timer function
#include <stdexcept>
#include <string>

#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;
    // The access log shows the 500s like any other status.
    server.track();

    // std::stol throws std::invalid_argument on text that is no number:
    // the request fails with a 500. Errors the client should hear about
    // are still answered on purpose, as the division by zero here.
    server.GET("/div", [](const HttpReq* req, HttpResp* resp) {
        long a = std::stol(req->query("a"));
        long b = std::stol(req->query("b"));
        if (b == 0)
        {
            resp->set_status(400);
            resp->String("cannot divide by zero\n");
            return;
        }
        resp->String(std::to_string(a / b) + "\n");
    });

    // The same holds for code that runs after the handler has returned,
    // here a timer function, and for handlers on compute queues.
    server.GET("/later", [](const HttpReq*, HttpResp* resp) {
        resp->String("this body is dropped\n");
        resp->Timer(1000, [] { throw std::runtime_error("the timer failed"); });
    });

    return serve_until_input(server, argc, argv);
}
