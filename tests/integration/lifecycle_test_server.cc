// The application the start/stop tests talk to. Usage:
// lifecycle_test_server DIR LOOPS. Runs the engine with LOOPS event loops
// and serves on 127.0.0.1, on a port of the system's choice the first
// time and on the same port after each restart; "port N" goes to standard
// error after every start. Commands on standard input, one byte each:
//   r          stop(), then start again ("start failed: ..." and exit 1
//              when that fails)
//   w          wait_finish(), then "finished" on standard error
//   q or EOF   stop() and exit 0
//
// Routes:
//   GET /hello                 "hello"
//   GET /compute               "compute", from a handler on a compute queue
//   GET /timer                 "timer", from a 10 ms Timer
//   GET /proxy                 Http of this server's own /hello
//   GET /static/NAME           Static of DIR
//   GET /file?name=NAME        File of DIR/NAME
//   GET /push?cond=C           Push on condition C, "tick N\n" per cycle;
//                              err_cb writes "push error C" to stderr
//   GET /signal?cond=C         signal_by_name(C); answers the count
//   GET /stop?from=F           server.stop() in the handler (F "handler"),
//                              in a go task ("compute") or in a Timer's
//                              function ("timer"); answers "stopping"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

void routes(morvel::HttpServer& server, const std::string& dir)
{
    server.GET("/hello", [](const HttpReq*, HttpResp* resp) { resp->String("hello"); });
    server.GET("/compute", 1, [](const HttpReq*, HttpResp* resp) { resp->String("compute"); });
    server.GET("/timer", [](const HttpReq*, HttpResp* resp) {
        resp->Timer(10000u, [resp] { resp->String("timer"); });
    });
    server.GET("/proxy", [&server](const HttpReq*, HttpResp* resp) {
        resp->Http("http://127.0.0.1:" + std::to_string(server.listen_port()) + "/hello");
    });
    server.Static("/static", dir.c_str());
    server.GET("/file", [dir](const HttpReq* req, HttpResp* resp) {
        resp->File(dir + "/" + req->query("name"));
    });

    server.GET("/push", [](const HttpReq* req, HttpResp* resp) {
        std::string cond = req->query("cond");
        auto cycles = std::make_shared<int>(0);
        resp->Push(
            cond,
            [cycles](std::string& data) { data = "tick " + std::to_string(++*cycles) + "\n"; },
            [cond] { fprintf(stderr, "push error %s\n", cond.c_str()); });
    });
    server.GET("/signal", [](const HttpReq* req, HttpResp* resp) {
        resp->String(std::to_string(WFTaskFactory::signal_by_name(req->query("cond"))));
    });

    server.GET("/stop", [&server](const HttpReq* req, HttpResp* resp) {
        const std::string& from = req->query("from");
        if (from == "compute")
            resp->add_task(
                WFTaskFactory::create_go_task("lifecycle", [&server] { server.stop(); }));
        else if (from == "timer")
            resp->Timer(1000u, [&server] { server.stop(); });
        else
            server.stop();
        resp->String("stopping");
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: lifecycle_test_server DIR LOOPS\n");
        return 2;
    }
    struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.poller_threads = atoi(argv[2]);
    WORKFLOW_library_init(&settings);

    morvel::HttpServer server;
    routes(server, argv[1]);
    unsigned short port = start_and_report(server);
    if (port == 0)
        return 1;
    for (;;)
    {
        int c = getchar();
        if (c == 'r')
        {
            server.stop();
            // Again on the port the first start got, which is what a
            // restart is: clients come back to the address they know. The
            // port is this server's; naming it here is the case under test.
            if (start_and_report(server, port) == 0)
                return 1;
        }
        else if (c == 'w')
        {
            server.wait_finish();
            fprintf(stderr, "finished\n");
        }
        else if (c == 'q' || c == EOF)
            break;
    }
    server.stop();
    return 0;
}
