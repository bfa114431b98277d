// The application the end-to-end tests talk to: every framework feature on
// real sockets. Usage: test_server. Two servers on 127.0.0.1, each at a
// port of the system's choice ("port N" on standard error, in this
// order): the first serves the feature routes with the access log on, the
// second a server with a default route. A character or the end of
// standard input stops both.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServeUntilInput.h"
#include "base/Json.h"
#include "core/Aspect.h"
#include "core/HttpCookie.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// Aspect calls, handler runs and thread ids, read back through /events.
std::mutex g_mutex;
// Touched only with g_mutex held, since handlers and aspects may append from different threads. It
// grows until a GET of /events empties it.
std::vector<std::string> g_events;

void record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
}

// std::thread::id offers no text form except its stream operator, hence the stringstream. Equal
// texts in two events mean both ran on the same thread, as long as that thread has not ended in
// between.
std::string thread_name()
{
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// The name tells instances apart: with "A" and "B" installed, the recorded lines show in which
// order the two aspects enter and leave around a handler.
class NamedAspect : public morvel::Aspect
{
public:
    explicit NamedAspect(std::string name) : name_(std::move(name)) {}
    bool before(const HttpReq* req, HttpResp*) override
    {
        // For "A" on /traced this gives "A.before /traced " and the thread id, which can be
        // compared with the id a handler records.
        record(name_ + ".before " + req->current_path() + " " + thread_name());
        // The result is ignored: the handler runs anyway.
        return false;
    }
    bool after(const HttpReq* req, HttpResp* resp) override
    {
        // The status may be null here. It is replaced by "-" because appending a null char pointer
        // to a std::string is undefined.
        const char* status = resp->get_status_code();
        record(name_ + ".after " + req->current_path() + " " + (status ? status : "-"));
        return true;
    }

private:
    std::string name_;
};

void feature_routes(morvel::HttpServer& server)
{
    server.GET("/", [](const HttpReq* req, HttpResp* resp) {
        static const std::string kDefault = "undefined";
        resp->String("Hello " + req->default_query("name", kDefault) + " !");
    });

    server.ROUTE(
        "/any",
        [](const HttpReq* req, HttpResp* resp) {
            resp->String(std::string("any ") + req->get_method());
        },
        morvel::Verb::ANY);
    server.GET("/any", [](const HttpReq*, HttpResp* resp) { resp->String("get on any"); });
    server.ROUTE(
        "/any-only",
        [](const HttpReq* req, HttpResp* resp) {
            resp->String(std::string("any ") + req->get_method());
        },
        morvel::Verb::ANY);
    server.HEAD("/head", [](const HttpReq*, HttpResp* resp) { resp->String("not sent"); });
    // Any status, with a body appended whether or not the status has one.
    server.ROUTE(
        "/status/{code}",
        [](const HttpReq* req, HttpResp* resp) {
            resp->set_status(atoi(req->param("code").c_str()));
            resp->String("body of " + req->param("code"));
        },
        std::vector<std::string>{"GET", "HEAD"});

    // The URI the request is for, as the framework resolved its target.
    server.GET("/uri", [](const HttpReq* req, HttpResp* resp) {
        ParsedURI uri = req->target_uri();
        auto part = [](const char* p) { return std::string(p ? p : "-"); };
        resp->String("host=" + part(uri.host) + " port=" + part(uri.port) +
                     " path=" + req->current_path() + " q=" + req->query("q"));
    });

    server.GET("/user/{id}/files/*", [](const HttpReq* req, HttpResp* resp) {
        resp->String("id=" + req->param("id") + " rest=" + req->match_path() +
                     " full=" + req->full_path());
    });

    // Captures and literal routes of bytes that travel escaped: a route
    // written raw and one written escaped.
    server.GET("/name/{n}",
               [](const HttpReq* req, HttpResp* resp) { resp->String("n=" + req->param("n")); });
    server.GET("/caf\xc3\xa9", [](const HttpReq*, HttpResp* resp) { resp->String("raw route"); });
    server.GET("/na%C3%AFve",
               [](const HttpReq*, HttpResp* resp) { resp->String("escaped route"); });
    server.GET("/~user", [](const HttpReq*, HttpResp* resp) { resp->String("tilde route"); });

    server.GET("/events", [](const HttpReq*, HttpResp* resp) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::string out;
        for (const std::string& e : g_events)
            out += e + "\n";
        g_events.clear();
        resp->String(out);
    });
    server.GET("/traced", [](const HttpReq* req, HttpResp* resp) {
        record("handler " + req->current_path() + " " + thread_name());
        resp->String("traced");
    });

    // Handlers in compute queues, both shapes.
    server.GET("/compute", 1, [](const HttpReq* req, HttpResp* resp) {
        record("handler " + req->current_path() + " " + thread_name());
        resp->String("computed " + req->query("n"));
    });
    server.GET("/series", [](const HttpReq*, HttpResp* resp, SeriesWork* series) {
        // Registered without an id, a SeriesHandler of a method member runs
        // in the compute queue morvel-1; the task it appends runs before the
        // reply.
        resp->String("series ");
        series->push_back(
            WFTaskFactory::create_go_task("extra", [resp] { resp->String("then task"); }));
    });

    server.GET("/json", [](const HttpReq*, HttpResp* resp) {
        resp->Json(nlohmann::json{{"name", "\xe4\xb8\xad"}, {"list", {1, 2, 3}}});
    });
    server.GET("/json-text",
               [](const HttpReq* req, HttpResp* resp) { resp->Json(req->query("t")); });
    server.GET("/gzip", [](const HttpReq* req, HttpResp* resp) {
        resp->set_compress(morvel::Compress::GZIP);
        resp->String(std::string(static_cast<size_t>(atoi(req->query("n").c_str())), 'g'));
    });

    // Bodies in every decoded view.
    server.POST("/body", [](const HttpReq* req, HttpResp* resp) { resp->String(req->body()); });
    server.POST("/json-body", [](const HttpReq* req, HttpResp* resp) {
        morvel::Json& ours = req->json<morvel::Json>();
        nlohmann::json& theirs = req->json<nlohmann::json>();
        resp->String(ours.dump() + "\n" + (theirs.is_null() ? "null" : theirs.dump()));
    });
    server.POST("/form", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& kv : req->form_kv())
            out += kv.first + "=" + kv.second + ";";
        resp->String(out);
    });
    server.POST("/multipart", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& part : req->form())
            out += part.first + "|" + part.second.first + "|" + part.second.second + "\n";
        resp->String(out);
    });

    server.GET("/cookies", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& kv : req->cookies())
            out += kv.first + "=" + kv.second + ";";
        resp->String(out);
        resp->add_cookie(morvel::HttpCookie("first", "1"));
        morvel::HttpCookie second("second", "2");
        second.set_path("/").set_http_only(true);
        resp->add_cookie(second);
    });

    server.GET("/close", [](const HttpReq*, HttpResp* resp) {
        resp->headers["Connection"] = "close";
        resp->String("closing");
    });

    morvel::BluePrint api;
    api.GET("/hello",
            [](const HttpReq* req, HttpResp* resp) { resp->String("api " + req->full_path()); });
    api.POST("/items/{n}", 2, [](const HttpReq* req, HttpResp* resp) {
        resp->String("item " + req->param("n") + " " + req->body());
    });
    server.register_blueprint(api, "/api/v1");

    // A collection beside its items, in a blueprint of their own.
    morvel::BluePrint todos;
    todos.GET("/", [](const HttpReq*, HttpResp* resp) { resp->String("all todos"); });
    todos.POST("/", 3,
               [](const HttpReq* req, HttpResp* resp) { resp->String("created " + req->body()); });
    todos.GET("/{id}",
              [](const HttpReq* req, HttpResp* resp) { resp->String("todo " + req->param("id")); });
    server.register_blueprint(todos, "/todos");
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1)
    {
        fprintf(stderr, "usage: test_server\n");
        return 2;
    }
    auto& aspects = morvel::GlobalAspect::get_instance()->aspect_list;
    aspects.push_back(new NamedAspect("A"));
    aspects.push_back(new NamedAspect("B"));

    morvel::HttpServer server;
    feature_routes(server);
    server.track();
    server.list_routes();

    morvel::HttpServer fallback;
    fallback.GET("/fallback", [](const HttpReq* req, HttpResp* resp) {
        resp->String("fallback for " + req->current_path() + " q=" + req->query("q"));
    });
    fallback.set_default_route("/fallback");

    return serve_until_input({&server, &fallback});
}
