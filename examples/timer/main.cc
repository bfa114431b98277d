// Timers: a handler can answer later without holding a thread. Timer adds
// an engine timer to the request's series; the handler returns at once,
// the function runs when the delay has passed, and the reply is sent after
// it. Several timers run one after another, so their delays add up.
//
//   curl 'http://127.0.0.1:8888/later?ms=500'   -> "waited 500 ms" after 0.5 s
//   curl 'http://127.0.0.1:8888/steps'          -> three lines, 0.3 s in all
#include <cstdlib>
#include <string>

#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.GET("/later", [](const HttpReq* req, HttpResp* resp) {
        long ms = atol(req->query("ms").c_str());
        if (ms < 0 || ms > 10000)
            ms = 1000;
        // The function may still change the response: it runs before the
        // reply is sent, on an engine thread.
        resp->Timer(static_cast<unsigned int>(ms) * 1000u,
                    [resp, ms] { resp->String("waited " + std::to_string(ms) + " ms\n"); });
    });

    server.GET("/steps", [](const HttpReq*, HttpResp* resp) {
        resp->String("step 0 at once\n");
        resp->Timer(100000u, [resp] { resp->String("step 1 after 100 ms\n"); });
        // The seconds + nanoseconds form; starts when the first has fired.
        resp->Timer(0, 200000000L, [resp] { resp->String("step 2 200 ms later\n"); });
    });

    return serve_until_input(server, argc, argv);
}
