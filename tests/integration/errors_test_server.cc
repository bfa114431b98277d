// The application the end-to-end tests of exceptions in application code
// talk to. Usage: errors_test_server DIR. Serves on 127.0.0.1 at a port of
// the system's choice ("port N" on standard error) with the access log on; saves go under DIR. A character or the end of standard
// input stops it.
//
// Every place where the framework runs application code throws here, the
// kind of exception chosen by the last path segment (throw_kind):
//   GET /throw/handler/K         inline handler, after setting a header, a
//                                cookie, a body and a timer that appends
//   GET /throw/compute/K         handler on a compute queue
//   GET /throw/series/K          inline series handler
//   GET /throw/series_compute/K  series handler on a compute queue
//   GET /throw/before/K          an aspect's before (the handler would
//                                record "handler ran")
//   GET /throw/after/K           an aspect's after; the reply is "after ok"
//   GET /throw/timer/K           a Timer function
//   GET /throw/save/K            the callback of a Save into DIR
//   GET /throw/callback/K        a completion callback, after which a
//                                second one records "second callback ran"
//   GET /push/M/K?cond=C         a push stream on condition C that fails by
//                                mode M: "cb": push_cb throws; "cb_err":
//                                push_cb and err_cb throw; "handler": the
//                                handler throws after Push. err_cb writes
//                                "err_cb C" to stderr each time it runs.
//   GET /signal?cond=C           signal_by_name(C); answers the count.
//   GET /ok                      "ok"
//   GET /events                  what the recording aspect and the
//                                handlers noted, one per line
//
// Aspects, in list order: one that throws in before on /throw/before/ and
// in after on /throw/after/, then one that records "after PATH STATUS" (and
// "before PATH" on /throw/before/).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServeUntilInput.h"
#include "core/Aspect.h"
#include "core/HttpCookie.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

std::mutex g_mutex;
std::vector<std::string> g_events;

void record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
}

// Thrown by value: a type that is no std::exception.
struct NotAnException
{
    int code;
};

// The last segment of the path names the exception.
[[noreturn]] void throw_kind(const std::string& path)
{
    std::string kind = path.substr(path.rfind('/') + 1);
    if (kind == "out_of_range")
        throw std::out_of_range("out_of_range thrown");
    if (kind == "runtime_error")
        throw std::runtime_error("runtime_error thrown");
    if (kind == "bad_alloc")
        throw std::bad_alloc();
    if (kind == "int")
        throw 42;
    throw NotAnException{7};
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

class ThrowingAspect : public morvel::Aspect
{
public:
    bool before(const HttpReq* req, HttpResp*) override
    {
        if (starts_with(req->current_path(), "/throw/before/"))
            throw_kind(req->current_path());
        return true;
    }
    bool after(const HttpReq* req, HttpResp*) override
    {
        if (starts_with(req->current_path(), "/throw/after/"))
            throw_kind(req->current_path());
        return true;
    }
};

class RecordingAspect : public morvel::Aspect
{
public:
    bool before(const HttpReq* req, HttpResp*) override
    {
        if (starts_with(req->current_path(), "/throw/before/"))
            record("before " + req->current_path());
        return true;
    }
    bool after(const HttpReq* req, HttpResp* resp) override
    {
        const char* status = resp->get_status_code();
        record("after " + req->current_path() + " " + (status ? status : "-"));
        return true;
    }
};

// What a handler leaves behind before it throws: all of it is dropped.
void half_answer(HttpResp* resp)
{
    resp->add_header("X-Dropped", "1");
    resp->add_cookie(morvel::HttpCookie("dropped", "1"));
    resp->String("partial body");
}

void throwing_routes(morvel::HttpServer& server, const std::string& dir)
{
    server.GET("/throw/handler/*", [](const HttpReq* req, HttpResp* resp) {
        half_answer(resp);
        resp->Timer(1000, [resp] { resp->String(" appended later"); });
        throw_kind(req->current_path());
    });
    server.GET("/throw/compute/*", 1, [](const HttpReq* req, HttpResp* resp) {
        half_answer(resp);
        throw_kind(req->current_path());
    });
    server.ROUTE(
        "/throw/series/*",
        [](const HttpReq* req, HttpResp* resp, SeriesWork*) {
            half_answer(resp);
            throw_kind(req->current_path());
        },
        morvel::Verb::GET);
    server.GET("/throw/series_compute/*", [](const HttpReq* req, HttpResp* resp, SeriesWork*) {
        half_answer(resp);
        throw_kind(req->current_path());
    });
    server.GET("/throw/before/*", [](const HttpReq* req, HttpResp* resp) {
        record("handler ran " + req->current_path());
        resp->String("handler ran");
    });
    server.GET("/throw/after/*", [](const HttpReq*, HttpResp* resp) { resp->String("after ok"); });
    server.GET("/throw/timer/*", [](const HttpReq* req, HttpResp* resp) {
        half_answer(resp);
        std::string path = req->current_path();
        resp->Timer(1000, [path] { throw_kind(path); });
    });
    server.GET("/throw/save/*", [dir](const HttpReq* req, HttpResp* resp) {
        half_answer(resp);
        std::string path = req->current_path();
        resp->Save(dir + "/saved-" + path.substr(path.rfind('/') + 1), std::string("content"),
                   [path](const FileIOArgs*) { throw_kind(path); });
    });
    server.GET("/throw/callback/*", [](const HttpReq* req, HttpResp* resp) {
        resp->String("callback ok");
        std::string path = req->current_path();
        morvel::task_of(resp)->add_callback([path](morvel::HttpTask*) { throw_kind(path); });
        morvel::task_of(resp)->add_callback(
            [path](morvel::HttpTask*) { record("second callback ran " + path); });
    });
}

void push_routes(morvel::HttpServer& server)
{
    server.GET("/push/*", [](const HttpReq* req, HttpResp* resp) {
        std::string path = req->current_path();
        std::string cond = req->query("cond");
        bool err_throws = starts_with(path, "/push/cb_err/");
        auto err_cb = [cond, path, err_throws] {
            fprintf(stderr, "err_cb %s\n", cond.c_str());
            if (err_throws)
                throw_kind(path);
        };
        if (starts_with(path, "/push/handler/"))
        {
            resp->Push(
                cond, [](std::string& data) { data = "never\n"; }, err_cb);
            throw_kind(path);
        }
        resp->Push(
            cond, [path](std::string&) { throw_kind(path); }, err_cb);
    });
    server.GET("/signal", [](const HttpReq* req, HttpResp* resp) {
        resp->String(std::to_string(WFTaskFactory::signal_by_name(req->query("cond"))));
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: errors_test_server DIR\n");
        return 2;
    }
    auto& aspects = morvel::GlobalAspect::get_instance()->aspect_list;
    aspects.push_back(new ThrowingAspect);
    aspects.push_back(new RecordingAspect);

    morvel::HttpServer server;
    server.track();
    throwing_routes(server, argv[1]);
    push_routes(server);
    server.GET("/ok", [](const HttpReq*, HttpResp* resp) { resp->String("ok"); });
    server.GET("/events", [](const HttpReq*, HttpResp* resp) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::string text;
        for (const std::string& event : g_events)
            text += event + "\n";
        resp->String(text);
    });

    return serve_until_input({&server});
}
