// The framework's error replies and the engine's task states: JSON errmsg
// bodies from Error(), the replies of failed file and JSON answers, and a
// completion callback that reads the outcome of the reply's write.
//
//   curl -i http://127.0.0.1:8080/missing-file   -> 404 {"errmsg":"404 Not Found"}
//   curl -i http://127.0.0.1:8080/bad-json       -> 503 {"errmsg":"Invalid Json Syntax"}
//   curl -i http://127.0.0.1:8080/custom         -> 503 {"errmsg":"Http Proxy Error : backend down"}
//   curl -i http://127.0.0.1:8080/teapot         -> 418 with a JSON body of its own
//   curl -i http://127.0.0.1:8080/nowhere        -> 404 {"errmsg":"Route Not Found : GET /nowhere"}
#include <cstdio>
#include <cstdlib>

#include <morvel/base/ErrorCode.h>
#include <morvel/core/HttpServer.h>
#include <workflow/WFGlobal.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    morvel::HttpServer server;

    server.GET("/missing-file", [](const HttpReq*, HttpResp* resp) {
        resp->File("/nonexistent/file.txt");  // StatusNotFound: 404
    });
    server.GET("/bad-json", [](const HttpReq*, HttpResp* resp) {
        resp->Json(std::string("{\"unterminated\": "));  // StatusJsonInvalid: 503
    });
    server.GET("/custom", [](const HttpReq*, HttpResp* resp) {
        resp->Error(morvel::StatusProxyError, "backend down");  // 503
    });
    server.GET("/teapot", [](const HttpReq*, HttpResp* resp) {
        // Error() only knows 404 and 503: set other statuses yourself.
        resp->set_status(418);
        resp->Json(std::string("{\"errmsg\":\"short and stout\"}"));
    });

    // After each reply: the server task's engine state and error.
    server.track([](morvel::HttpTask* task) {
        int state = task->get_state();
        int error = task->get_error();
        if (state != WFT_STATE_SUCCESS)
            fprintf(stderr, "reply not written: %s\n", WFGlobal::get_error_string(state, error));
    });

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
