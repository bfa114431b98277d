// The application the end-to-end tests of push streams talk to. Usage:
// push_test_server. Serves on 127.0.0.1 at a port of the system's choice
// ("port N" on standard error); a character or the end of standard input
// stops it.
//
// Routes:
//   GET /push?cond=C&mode=M[&te=1][&conn=V][&hdr=1]
//                       HttpResp::Push on condition C; each cycle appends
//                       by mode: "count": "tick N\n"; "alpha": the 26
//                       letters, then nothing (no chunk is written),
//                       then "after\n", then nothing from there on; "big":
//                       1 MiB of a pattern that carries the cycle number.
//                       te=1 sets a Transfer-Encoding header before the
//                       call, conn=V a Connection header, hdr=1 two more
//                       headers. err_cb writes "push error C" to stderr.
//   GET /push_default?cond=C
//                       Push without err_cb, mode "count".
//   GET /signal?cond=C  signal_by_name(C); answers the count.
//
// Every request is logged (track).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// The data of cycle n (from 1) of a stream of the given mode.
void cycle_data(const std::string& mode, int n, std::string& data)
{
    if (mode == "alpha")
    {
        if (n == 1)
            data = "abcdefghijklmnopqrstuvwxyz";
        else if (n == 3)
            data = "after\n";
    }
    else if (mode == "big")
    {
        data.resize(1 << 20);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>('A' + (n + i / 4096) % 26);
    }
    else
        data = "tick " + std::to_string(n) + "\n";
}

void routes(morvel::HttpServer& server)
{
    server.GET("/push", [](const HttpReq* req, HttpResp* resp) {
        if (req->query("te") == "1")
            resp->add_header("Transfer-Encoding", "gzip");
        if (req->has_query("conn"))
            resp->add_header("Connection", req->query("conn"));
        if (req->query("hdr") == "1")
        {
            resp->add_header("X-Second", "2");
            resp->add_header("content-type", "text/event-stream");
        }
        std::string cond = req->query("cond");
        std::string mode = req->query("mode");
        auto cycles = std::make_shared<int>(0);
        resp->Push(
            cond, [mode, cycles](std::string& data) { cycle_data(mode, ++*cycles, data); },
            [cond] { fprintf(stderr, "push error %s\n", cond.c_str()); });
    });

    server.GET("/push_default", [](const HttpReq* req, HttpResp* resp) {
        auto cycles = std::make_shared<int>(0);
        resp->Push(req->query("cond"),
                   [cycles](std::string& data) { cycle_data("count", ++*cycles, data); });
    });

    server.GET("/signal", [](const HttpReq* req, HttpResp* resp) {
        resp->String(std::to_string(WFTaskFactory::signal_by_name(req->query("cond"))));
    });
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1)
    {
        fprintf(stderr, "usage: push_test_server\n");
        return 2;
    }
    morvel::HttpServer server;
    routes(server);
    server.track();
    return serve_until_input({&server});
}
