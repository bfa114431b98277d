// Aspects: code that sees every routed request before its handler and
// after its reply, here to count requests and time them.
//
//   curl http://127.0.0.1:8888/work      (the server prints the timing)
//   curl http://127.0.0.1:8888/count     -> requests seen so far
#include <atomic>
#include <chrono>
#include <cstdio>

#include "../ServeUntilInput.h"
#include <morvel/core/Aspect.h>

using morvel::HttpReq;
using morvel::HttpResp;

// One object serves every request, concurrently: its state is atomic.
// Per-request data rides in the response's user_data.
class TimingAspect : public morvel::Aspect
{
public:
    static std::atomic<long> count;

    bool before(const HttpReq*, HttpResp* resp) override
    {
        count.fetch_add(1);
        auto* start = new std::chrono::steady_clock::time_point(std::chrono::steady_clock::now());
        resp->user_data = start;
        return true;
    }

    // After the reply has been sent: the response can be read, but what the
    // client got can no longer change.
    bool after(const HttpReq* req, HttpResp* resp) override
    {
        auto* start = static_cast<std::chrono::steady_clock::time_point*>(resp->user_data);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - *start)
                      .count();
        fprintf(stderr, "%s %s took %lld us\n", req->get_method(), req->current_path().c_str(),
                static_cast<long long>(us));
        delete start;
        return true;
    }
};

std::atomic<long> TimingAspect::count{0};

int main(int argc, char** argv)
{
    // The global list owns its aspects (made with new) and applies them to
    // every route of every server; fill it before the start.
    morvel::GlobalAspect::get_instance()->aspect_list.push_back(new TimingAspect);

    morvel::HttpServer server;
    server.GET("/work", [](const HttpReq*, HttpResp* resp) { resp->String("worked\n"); });
    server.GET("/count", [](const HttpReq*, HttpResp* resp) {
        resp->String(std::to_string(TimingAspect::count.load()) + "\n");
    });
    return serve_until_input(server, argc, argv);
}
