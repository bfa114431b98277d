// The application the end-to-end tests of timers, attached tasks and
// multipart replies talk to. Usage: async_test_server. Serves on
// 127.0.0.1 at a port of the system's choice ("port N" on standard
// error); a character or the end of standard input stops it.
//
// Routes:
//   GET /timers?first=MS&second=MS   two timers in one handler, each
//                                    appending "first;" / "second;"
//   GET /timer_zero                  Timer(0, f); f answers with what the
//                                    handler set after the call
//   GET /timer_ns?s=S&ns=N           the seconds form; answers "ns"
//   GET /timer_string?ms=MS          the timer's function sets status 202
//                                    and the body "late body"
//   GET /timer_empty?ms=MS           a timer that sets nothing
//   GET /timer_compute?ms=MS         a timer added by a handler on a
//                                    compute queue; answers "compute"
//   GET /chain                       add_task of a timer whose callback
//                                    appends another timer; answers "123"
//   POST /multipart?form=F[&boundary=B][&remove=P]
//                                    String(encoder) with the encoder the
//                                    body describes, one item a line:
//                                    "param<TAB>name<TAB>value" or
//                                    "file<TAB>field<TAB>path"; F is ptr,
//                                    move or const (the form of the call);
//                                    P is removed after the call, before
//                                    its read runs

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::MultiPartEncoder;

namespace
{

unsigned int query_us(const HttpReq* req, const std::string& key)
{
    return static_cast<unsigned int>(strtoul(req->query(key).c_str(), nullptr, 10)) * 1000u;
}

// Lines of name<TAB>a<TAB>b; other lines are ignored.
MultiPartEncoder encoder_of(const std::string& spec)
{
    MultiPartEncoder enc;
    size_t pos = 0;
    while (pos < spec.size())
    {
        size_t end = spec.find('\n', pos);
        if (end == std::string::npos)
            end = spec.size();
        std::string line = spec.substr(pos, end - pos);
        pos = end + 1;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos)
            continue;
        std::string kind = line.substr(0, t1);
        std::string a = line.substr(t1 + 1, t2 - t1 - 1);
        std::string b = line.substr(t2 + 1);
        if (kind == "param")
            enc.add_param(a, b);
        else if (kind == "file")
            enc.add_file(a, b);
    }
    return enc;
}

void routes(morvel::HttpServer& server)
{
    server.GET("/timers", [](const HttpReq* req, HttpResp* resp) {
        resp->Timer(query_us(req, "first"), [resp] { resp->String("first;"); });
        resp->Timer(query_us(req, "second"), [resp] { resp->String("second;"); });
    });

    server.GET("/timer_zero", [](const HttpReq*, HttpResp* resp) {
        resp->Timer(0, [resp] { resp->String("timer saw " + resp->headers["X-Set-After"]); });
        resp->headers["X-Set-After"] = "the handler's value";
    });

    server.GET("/timer_ns", [](const HttpReq* req, HttpResp* resp) {
        time_t s = static_cast<time_t>(strtol(req->query("s").c_str(), nullptr, 10));
        long ns = strtol(req->query("ns").c_str(), nullptr, 10);
        resp->Timer(s, ns, [resp] { resp->String("ns"); });
    });

    server.GET("/timer_string", [](const HttpReq* req, HttpResp* resp) {
        resp->Timer(query_us(req, "ms"), [resp] {
            resp->set_status(202);
            resp->String("late body");
        });
    });

    server.GET("/timer_empty",
               [](const HttpReq* req, HttpResp* resp) { resp->Timer(query_us(req, "ms"), [] {}); });

    server.GET("/timer_compute", 1, [](const HttpReq* req, HttpResp* resp) {
        resp->Timer(query_us(req, "ms"), [resp] { resp->String("compute"); });
    });

    server.GET("/chain", [](const HttpReq*, HttpResp* resp) {
        resp->add_task(WFTaskFactory::create_timer_task(30000u, [resp](WFTimerTask* timer) {
            resp->String("1");
            series_of(timer)->push_back(WFTaskFactory::create_timer_task(
                60000u, [resp](WFTimerTask*) { resp->String("3"); }));
        }));
        resp->add_task(WFTaskFactory::create_go_task("async_test", [resp] { resp->String("2"); }));
    });

    server.POST("/multipart", [](const HttpReq* req, HttpResp* resp) {
        MultiPartEncoder enc = encoder_of(req->body());
        if (req->has_query("boundary"))
            enc.set_boundary(req->query("boundary"));
        const std::string& form = req->query("form");
        if (form == "ptr")
            resp->String(new MultiPartEncoder(std::move(enc)));
        else if (form == "move")
            resp->String(std::move(enc));
        else
            resp->String(static_cast<const MultiPartEncoder&>(enc));
        if (req->has_query("remove"))
            unlink(req->query("remove").c_str());
    });
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1)
    {
        fprintf(stderr, "usage: async_test_server\n");
        return 2;
    }
    morvel::HttpServer server;
    routes(server);
    return serve_until_input({&server});
}
