// The framework's MySQL bridge for bench/mysql-bridge.sh: on
// 127.0.0.1:PORT, without an access log,
//   GET /m    HttpResp::MySQL(URL, "SELECT * FROM rows10"): ten rows as JSON
//   GET /one  HttpResp::MySQL(URL, "SELECT 1")
//   GET /wait HttpResp::MySQL(URL, "SELECT SLEEP(0.05)"): a request that
//             waits on the database
//   GET /     the greeting ("Hello <name> !"), which touches no database
//
//   mysql_bridge_server PORT MYSQL_URL [MAX_CONNECTIONS]
//
// MAX_CONNECTIONS caps the connections to the database (the engine's
// endpoint_params.max_connections, default 200); requests beyond it wait
// for one. The event loops follow the CPUs of the affinity mask. Prints
// "listening PORT" once ready and serves until a character (or the end of
// input) arrives on standard input.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"

int main(int argc, char *argv[])
{
    int port;
    std::string url;
    if (int status = front_server_args(argc, argv, "MYSQL_URL", &port, &url))
        return status;

    morvel::HttpServer server;
    server.GET("/m", [url](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->MySQL(url, "SELECT * FROM rows10");
    });
    // A request that waits on the database without loading it.
    server.GET("/wait", [url](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->MySQL(url, "SELECT SLEEP(0.05)");
    });
    server.GET("/one", [url](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->MySQL(url, "SELECT 1");
    });
    server.GET("/", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
        resp->String("Hello " + req->default_query("name", "undefined") + " !");
    });
    return serve_on_loopback(server, port);
}
