// Reverse proxy: requests under /app/ are forwarded to the upstream named
// on the command line, and its reply goes back to the client. Http sends
// the client's method, headers (without the hop-by-hop ones such as
// Connection and Keep-Alive) and body to the URL it is given, with that
// URL's path and the client's query (the URL names none); the upstream's
// status, headers and body come back as they arrive, framed anew, however
// large the body. The event loop keeps the connection to the upstream for
// the next request.
//
//   proxy http://127.0.0.1:8080 [PORT [CA_FILE]]
//   curl 'http://127.0.0.1:8888/app/users?id=7'  -> upstream's /users?id=7
//   curl http://127.0.0.1:8888/health            -> answered here
//
// An https:// upstream must present a certificate that a trusted CA
// issued for its host name: the system's CAs, plus the PEM file CA_FILE
// when given (a private CA).
#include <string>

#include "../ServeUntilInput.h"
#include <workflow/WFGlobal.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: %s UPSTREAM_URL [PORT [CA_FILE]]\n", argv[0]);
        return 2;
    }
    std::string upstream = argv[1];
    while (!upstream.empty() && upstream.back() == '/')
        upstream.pop_back();
    if (argc > 3 && !WFGlobal::set_ssl_client_ca(argv[3], nullptr))
    {
        fprintf(stderr, "cannot load CA certificates from %s\n", argv[3]);
        return 1;
    }

    morvel::HttpServer server;

    // Every method under /app/: the rest of the path makes the upstream
    // URL; the client's query goes with it, the URL naming none.
    server.ROUTE(
        "/app/*",
        [upstream](const HttpReq* req, HttpResp* resp) {
            std::string url = upstream + "/" + req->match_path();
            // Defaults: no redirects followed (a 3xx goes to the client), no
            // cap on the body, which is relayed as it arrives.
            resp->Http(url);
        },
        morvel::Verb::ANY);

    server.GET("/health", [](const HttpReq*, HttpResp* resp) { resp->String("ok\n"); });

    // The port and the rest as the other examples take them.
    return serve_until_input(server, argc - 1, argv + 1);
}
