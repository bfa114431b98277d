#include "core/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProcRunner.h"
#include "base/Json.h"
#include "core/Aspect.h"
#include "util/UriUtil.h"
#include "workflow/URIParser.h"
#include "workflow/json_parser.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServer;
using morvel_test::Reply;

namespace
{

Reply run(HttpServer& server, const std::string& raw)
{
    return morvel_test::send(server, raw);
}

// The server's parameters, which only its sessions read, and the service
// that makes its sessions.
class ParamsServer : public HttpServer
{
public:
    const WFServerParams& server_params() const { return params; }
    CommService* service() { return this; }
};

// The name of the calling thread, as the engine gave it.
std::string thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Echoes what the pipeline stored in the request.
void describe(const HttpReq* req, HttpResp* resp)
{
    std::string text = std::string(req->get_method()) + " full=" + req->full_path() +
                       " current=" + req->current_path() + " match=" + req->match_path();
    for (const auto& kv : req->query_list())
        text += " q:" + kv.first + "=" + kv.second;
    // Printed only when the route captured it, so a body without x also shows that nothing was
    // stored.
    if (req->has_param("x"))
        text += " x=" + req->param("x");
    resp->String(text);
}

}  // namespace

TEST(HttpServer, PipelineTable)
{
    HttpServer server;
    server.GET("/", describe);
    server.ROUTE("/any", describe, morvel::Verb::ANY);
    server.GET("/get", describe);
    server.GET("/p/{x}", describe);
    server.GET("/%E4%B8%AD", describe);
    server.GET("/files/*", describe);

    struct Case
    {
        const char* request;  // request line and headers, without the final CRLF
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {"GET /?name=Ann HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/ current=/ match= q:name=Ann"},
        {"get /get HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "get full=/get current=/get match="},
        {"OPTIONS /any HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "OPTIONS full=/any current=/any match="},
        {"DELETE /any HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "DELETE full=/any current=/any match="},
        // A route without ANY answers OPTIONS itself (see MethodTable).
        {"OPTIONS /get HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 204 No Content", ""},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed",
         R"({"errmsg":"Route Http Method not implement : POST /"})"},
        {"GET /other HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 404 Not Found",
         R"({"errmsg":"Route Not Found : GET /other"})"},
        // A query without a path is routed as "/", with its query split.
        {"GET ?a=1&b HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/ current= match= q:a=1 q:b="},
        // The lookup is on the canonical path; captures are decoded once.
        {"GET /\xe4\xb8\xad HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/%E4%B8%AD current=/\xe4\xb8\xad match="},
        {"GET /p/a~b.c HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/p/{x} current=/p/a~b.c match= x=a~b.c"},
        {"GET /p/%41 HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/p/{x} current=/p/%41 match= x=A"},
        {"GET /%e4%b8%ad HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/%E4%B8%AD current=/%e4%b8%ad match="},
        {"GET /files/a/b.txt?v=2 HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK",
         "GET full=/files/* current=/files/a/b.txt match=a/b.txt q:v=2"},
        {"GET / HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET / HTTP/1.1\r\nHost:\r\n", "HTTP/1.1 400 Bad Request", ""},
        // ':' inside a query without a path breaks the URI.
        {"GET ?a:b HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET / HTTP/1.1\r\nHost: a<b\r\n", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        Reply r = run(server, std::string(c.request) + "\r\n");
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body, c.body);
    }
}

// The pipeline splits origin-form targets itself; path, query and the 400
// verdict must be exactly those of URIParser on "http://" + Host + target,
// or on the target alone when it is an absolute http(s) URL.
TEST(HttpServer, TargetSplitAgreesWithUriParser)
{
    HttpServer server;
    server.ROUTE(
        "/",
        [](const HttpReq* req, HttpResp* resp) {
            std::string text = "current=" + req->current_path();
            for (const auto& kv : req->query_list())
                text += " q:" + kv.first + "=" + kv.second;
            resp->String(text);
        },
        morvel::Verb::ANY);
    server.set_default_route("/");

    const char* hosts[] = {"h", "h:8080", "h:", "[::1]:80", "a.b-c~d!$&'()*+,;=%41"};
    struct Target
    {
        const char* text;
        bool absolute;  // the URL itself, Host aside
    };
    const Target targets[] = {
        {"/", false},
        {"/a", false},
        {"/a/", false},
        {"//x/y", false},
        {"/a?b=1", false},
        {"/a?b=1&c", false},
        {"/a?", false},
        {"/a??b=1", false},
        {"/a?b=1?c=2", false},
        {"/a#f", false},
        {"/a?b=1#f", false},
        {"/a#f?b=1", false},
        {"/a?#", false},
        {"/a?b=1#f#g", false},
        {"/a%20b?c=%41&d=e=f", false},
        {"/a;p,q@r:s", false},
        {"/?=v&k=&&x=1&x=2", false},
        {"/\xe4\xb8\xad?\xe4=\xb8", false},
        {"*", false},
        {"?a=1", false},
        {"?a:b", false},
        {"?a@b", false},
        {"#f", false},
        {"a/b", false},
        {"h2/x?y", false},
        {":80/x", false},
        // Not http(s) or not "//" after the scheme: relative to Host.
        {"ftp://other/x", false},
        {"http:/x", false},
        {"httpx://other/x", false},
        {"http://other/x?y=1", true},
        {"HTTP://other:81/a/b?y=1&z#f", true},
        {"https://[::1]:8443/p?q", true},
        {"HtTpS://u:p@other/x", true},
        {"http://other", true},
        {"http://other?y=1", true},
        {"http://other:80?y:1", true},
        {"http://", true},
        {"http://other//x", true},
        {"http://[::1/x", true},
        {"http://a%20b/x", true},
    };
    for (const char* host : hosts)
    {
        for (const Target& target : targets)
        {
            SCOPED_TRACE(std::string(host) + " " + target.text);
            std::string url =
                target.absolute ? target.text : std::string("http://") + host + target.text;
            ParsedURI uri;
            bool ok = URIParser::parse(url, uri) == 0;
            std::string expected = std::string("current=") + (uri.path ? uri.path : "");
            for (const auto& kv : morvel::UriUtil::split_query(uri.query ? uri.query : ""))
                expected += " q:" + kv.first + "=" + kv.second;

            Reply r = run(server, std::string("GET ") + target.text + " HTTP/1.1\r\nHost: " + host +
                                      "\r\n\r\n");
            if (ok)
            {
                EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
                EXPECT_EQ(r.body, expected);
            }
            else
                EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
        }
    }
}

// An absolute-form target is the URI: routed by its path, queried by its
// query, its host the URI's whatever the Host header says. The Host header
// is checked all the same.
TEST(HttpServer, AbsoluteFormTargetTable)
{
    HttpServer server;
    auto echo = [](const HttpReq* req, HttpResp* resp) {
        ParsedURI uri = req->target_uri();
        std::string text =
            std::string("full=") + req->full_path() + " current=" + req->current_path() +
            " host=" + (uri.host ? uri.host : "-") + " port=" + (uri.port ? uri.port : "-");
        for (const auto& kv : req->query_list())
            text += " q:" + kv.first + "=" + kv.second;
        if (req->has_param("x"))
            text += " x=" + req->param("x");
        resp->String(text);
    };
    server.GET("/", echo);
    server.GET("/p/{x}", echo);
    server.GET("/files/*", echo);

    struct Case
    {
        const char* target;
        const char* host;  // Host line value; nullptr for none
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {"http://other.example/p/7?a=1&b=2", "h", "HTTP/1.1 200 OK",
         "full=/p/{x} current=/p/7 host=other.example port=- q:a=1 q:b=2 x=7"},
        {"HTTPS://Other:8443/files/a/b.txt?v=2#frag", "h:80", "HTTP/1.1 200 OK",
         "full=/files/* current=/files/a/b.txt host=Other port=8443 q:v=2"},
        {"hTTp://[::1]:81/p/%41", "h", "HTTP/1.1 200 OK",
         "full=/p/{x} current=/p/%41 host=::1 port=81 x=A"},
        {"http://user@other/", "h", "HTTP/1.1 200 OK", "full=/ current=/ host=other port=-"},
        // No path: routed as "/", as a bare "?query" is.
        {"http://other?k=v", "h", "HTTP/1.1 200 OK", "full=/ current= host=other port=- q:k=v"},
        // The origin form for comparison: the host is the Host header's.
        {"/p/7?a=1", "h:8080", "HTTP/1.1 200 OK",
         "full=/p/{x} current=/p/7 host=h port=8080 q:a=1 x=7"},
        {"http://other/missing", "h", "HTTP/1.1 404 Not Found",
         R"({"errmsg":"Route Not Found : GET /missing"})"},
        {"http://other:8o/p/7", "h", "HTTP/1.1 400 Bad Request", ""},
        {"http://other/p/7", nullptr, "HTTP/1.1 400 Bad Request", ""},
        {"http://other/p/7", "", "HTTP/1.1 400 Bad Request", ""},
        {"http://other/p/7", "a/b", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.target) + " Host " + (c.host ? c.host : "(none)"));
        std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\n";
        if (c.host)
            raw += std::string("Host: ") + c.host + "\r\n";
        Reply r = run(server, raw + "\r\n");
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body, c.body);
    }
}

// The one reply completion, reached through routes: statuses without a
// body and replies to HEAD go out header-only, whatever the handler
// appended; 1xx and 204 carry no Content-Length, the others the length of
// the body they would have had.
TEST(HttpServer, BodilessRepliesTable)
{
    HttpServer server;
    server.ROUTE(
        "/status/{code}",
        [](const HttpReq* req, HttpResp* resp) {
            resp->set_status(atoi(req->param("code").c_str()));
            resp->String("body of " + req->param("code"));
        },
        std::vector<std::string>{"GET", "HEAD"});
    server.GET("/get-only", [](const HttpReq*, HttpResp* resp) { resp->String("get body"); });
    server.POST("/post-only", [](const HttpReq*, HttpResp* resp) { resp->String("post body"); });
    const std::string not_implemented =
        R"({"errmsg":"Route Http Method not implement : HEAD /post-only"})";

    struct Case
    {
        const char* method;
        const char* target;
        const char* status_line;
        std::string content_length;  // "<absent>" when there is none
        const char* body;
        const char* content_type = "text/plain";
    };
    const Case cases[] = {
        {"GET", "/status/200", "HTTP/1.1 200 OK", "11", "body of 200"},
        {"GET", "/status/204", "HTTP/1.1 204 No Content", "<absent>", ""},
        {"GET", "/status/304", "HTTP/1.1 304 Not Modified", "11", ""},
        {"GET", "/status/103", "HTTP/1.1 103 Early Hints", "<absent>", ""},
        {"GET", "/status/100", "HTTP/1.1 100 Continue", "<absent>", ""},
        {"GET", "/status/205", "HTTP/1.1 205 Reset Content", "11", "body of 205"},
        {"GET", "/status/404", "HTTP/1.1 404 Not Found", "11", "body of 404"},
        {"HEAD", "/status/200", "HTTP/1.1 200 OK", "11", ""},
        {"head", "/status/200", "HTTP/1.1 200 OK", "11", ""},
        {"HEAD", "/status/204", "HTTP/1.1 204 No Content", "<absent>", ""},
        {"HEAD", "/status/304", "HTTP/1.1 304 Not Modified", "11", ""},
        // HEAD runs the GET handler: the GET's status and headers, no body.
        {"HEAD", "/get-only", "HTTP/1.1 200 OK", "8", ""},
        // An error reply to HEAD goes out header-only too.
        {"HEAD", "/post-only", "HTTP/1.1 405 Method Not Allowed",
         std::to_string(not_implemented.size()), "", "application/json"},
        {"GET", "/get-only", "HTTP/1.1 200 OK", "8", "get body"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Reply r =
            run(server, std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.header("Content-Length"), c.content_length);
        EXPECT_EQ(r.count("Content-Length"), c.content_length == "<absent>" ? 0 : 1);
        EXPECT_EQ(r.body, c.body);
        // The framework's headers and the engine's alike, on every reply.
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_NE(r.header("Date"), "<absent>");
        EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    }
}

TEST(HttpServer, DefaultRouteServesUnknownPaths)
{
    HttpServer server;
    server.GET("/fallback", describe);
    server.set_default_route("/fallback");

    Reply r = run(server, morvel_test::get("/x?k=v"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "GET full=/fallback current=/x match= q:k=v");

    // The fallback's failure code, the request's own path.
    Reply post = run(server, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(post.header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(post.body, R"({"errmsg":"Route Http Method not implement : POST /x"})");
}

// What each method gets on routes with and without a handler for it.
TEST(HttpServer, MethodTable)
{
    struct MethodSeen : morvel::Aspect
    {
        std::vector<std::string> methods;
        bool before(const HttpReq* req, HttpResp*) override
        {
            methods.push_back(req->get_method());
            return true;
        }
    };
    auto* aspect = new MethodSeen;
    auto& list = morvel::GlobalAspect::get_instance()->aspect_list;
    list.push_back(aspect);

    HttpServer server;
    auto body = [](const char* text) {
        return [text](const HttpReq* req, HttpResp* resp) {
            resp->headers["X-Method"] = req->get_method();
            resp->String(text);
        };
    };
    server.GET("/g", body("get g"));
    server.ROUTE("/any", body("any"), morvel::Verb::ANY);
    server.GET("/both", body("get both"));
    server.HEAD("/both", body("head"));
    server.ROUTE("/multi", body("multi"), std::vector<std::string>{"DELETE", "POST", "GET"});
    server.POST("/post", body("post"));

    struct Case
    {
        const char* method;
        const char* target;
        const char* status_line;
        const char* allow;           // "<absent>" for none
        std::string content_length;  // "" for the body's length
        const char* body;
    };
    const std::string not_routed = R"({"errmsg":"Route Not Found : HEAD /nowhere"})";
    const std::string not_allowed = R"({"errmsg":"Route Http Method not implement : HEAD /post"})";
    const Case cases[] = {
        // HEAD runs the GET (or ANY) handler, which sees HEAD; the reply is
        // the GET's without its body. A HEAD handler of its own wins.
        {"HEAD", "/g", "HTTP/1.1 200 OK", "<absent>", "5", ""},
        {"HEAD", "/any", "HTTP/1.1 200 OK", "<absent>", "3", ""},
        {"HEAD", "/both", "HTTP/1.1 200 OK", "<absent>", "4", ""},
        {"GET", "/both", "HTTP/1.1 200 OK", "<absent>", "8", "get both"},
        // No handler for the method: 405 and what the route takes.
        {"POST", "/g", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS", "",
         R"({"errmsg":"Route Http Method not implement : POST /g"})"},
        {"PUT", "/multi", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, POST, DELETE, OPTIONS", "",
         R"({"errmsg":"Route Http Method not implement : PUT /multi"})"},
        {"TRACE", "/g", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS", "",
         R"({"errmsg":"Route Http Method not implement : TRACE /g"})"},
        {"HEAD", "/post", "HTTP/1.1 405 Method Not Allowed", "POST, OPTIONS",
         std::to_string(not_allowed.size()), ""},
        // OPTIONS is answered from the same list, unless ANY takes it.
        {"OPTIONS", "/multi", "HTTP/1.1 204 No Content", "GET, HEAD, POST, DELETE, OPTIONS",
         "<absent>", ""},
        {"options", "/g", "HTTP/1.1 204 No Content", "GET, HEAD, OPTIONS", "<absent>", ""},
        {"OPTIONS", "/any", "HTTP/1.1 200 OK", "<absent>", "3", "any"},
        // No route: 404 whatever the method.
        {"OPTIONS", "/nowhere", "HTTP/1.1 404 Not Found", "<absent>", "",
         R"({"errmsg":"Route Not Found : OPTIONS /nowhere"})"},
        {"HEAD", "/nowhere", "HTTP/1.1 404 Not Found", "<absent>",
         std::to_string(not_routed.size()), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        aspect->methods.clear();
        Reply r =
            run(server, std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.header("Allow"), c.allow);
        EXPECT_EQ(r.header("Content-Length"),
                  c.content_length.empty() ? std::to_string(strlen(c.body)) : c.content_length);
        EXPECT_EQ(r.body, c.body);
        // A handler ran exactly when the reply is a 200, with the method
        // as received, and the aspects saw that method too.
        bool handled = r.status_line == "HTTP/1.1 200 OK";
        EXPECT_EQ(r.header("X-Method"), handled ? c.method : "<absent>");
        EXPECT_EQ(aspect->methods,
                  handled ? std::vector<std::string>{c.method} : std::vector<std::string>{});
    }
    list.clear();
    delete aspect;
}

// The default route is tried before a 405; its miss is a 405 naming what
// it takes.
TEST(HttpServer, DefaultRouteBeforeMethodNotAllowed)
{
    HttpServer server;
    server.GET("/get", describe);
    server.POST("/fallback", describe);
    server.set_default_route("/fallback");

    Reply r = run(server, "POST /get HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "POST full=/fallback current=/get match=");

    r = run(server, "PUT /get HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
    EXPECT_EQ(r.body, R"({"errmsg":"Route Http Method not implement : PUT /get"})");

    r = run(server, "OPTIONS /nowhere HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
}

TEST(HttpServer, AccessLogLineAfterEachProcessedRequest)
{
    HttpServer server;
    server.GET("/log", [](const HttpReq*, HttpResp* resp) { resp->String("x"); });
    server.track();

    testing::internal::CaptureStderr();
    run(server, morvel_test::get("/log?q=1"));
    run(server, morvel_test::get("/missing"));
    run(server, "GET /log HTTP/1.1\r\n\r\n");  // no Host: not logged
    run(server, "GET ?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string log = testing::internal::GetCapturedStderr();

    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    std::regex expected(
        "\\[MORVEL\\] " + time + " \\| 200 \\| 127\\.0\\.0\\.1 : 0 \\| GET \\| \"/log\" \\| -- \n" +
        "\\[MORVEL\\] " + time +
        " \\| 404 \\| 127\\.0\\.0\\.1 : 0 \\| GET \\| \"/missing\" \\| -- \n" + "\\[MORVEL\\] " +
        time + " \\| 404 \\| 127\\.0\\.0\\.1 : 0 \\| GET \\| \"\" \\| -- \n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(HttpServer, TrackRunsAfterHandlerAndAspectCallbacks)
{
    std::vector<std::string> order;
    struct Tail : morvel::Aspect
    {
        std::vector<std::string>* order;
        bool after(const HttpReq*, HttpResp*) override
        {
            order->push_back("aspect");
            return true;
        }
    };
    auto* aspect = new Tail;
    aspect->order = &order;
    auto& list = morvel::GlobalAspect::get_instance()->aspect_list;
    list.push_back(aspect);

    HttpServer server;
    server.GET("/", [&order](const HttpReq*, HttpResp* resp) {
        morvel::task_of(resp)->add_callback(
            [&order](morvel::HttpTask*) { order.push_back("handler"); });
    });
    server.track([&order](morvel::HttpTask*) { order.push_back("first track"); });
    server.track([&order](morvel::HttpTask* task) {
        order.push_back("track " + std::string(task->get_resp()->get_status_code()));
    });
    run(server, morvel_test::get("/"));

    list.clear();
    delete aspect;
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "aspect", "track 200"}));
}

TEST(HttpServer, ComputeQueueHandlerRunsBeforeReplyOffTheProcessingThread)
{
    HttpServer server;
    std::string process_thread;
    std::string handler_thread;
    server.GET("/",
               [&process_thread](const HttpReq*, HttpResp*) { process_thread = thread_name(); });
    server.GET("/slow", 1, [&handler_thread](const HttpReq* req, HttpResp* resp) {
        handler_thread = thread_name();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resp->String("computed " + req->query("n"));
    });

    run(server, morvel_test::get("/"));
    Reply r = run(server, morvel_test::get("/slow?n=7"));
    EXPECT_EQ(r.body, "computed 7");
    // A plain handler runs where the request was processed, on the event
    // loop that read it; one with a compute queue on a compute thread.
    EXPECT_EQ(process_thread, "morvel-loop");
    EXPECT_EQ(handler_thread, "morvel-compute");
}

TEST(HttpServer, RegisteredBlueprintIsServedUnderPrefix)
{
    morvel::BluePrint bp;
    bp.GET("/hello", describe);
    bp.POST("/{x}", describe);
    HttpServer server;
    server.register_blueprint(bp, "/api/");

    EXPECT_EQ(run(server, morvel_test::get("/api/hello")).body,
              "GET full=/api/hello current=/api/hello match=");
    EXPECT_EQ(run(server, "POST /api/z HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n").body,
              "POST full=/api/{x} current=/api/z match= x=z");

    testing::internal::CaptureStderr();
    server.list_routes();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[MORVEL] POST\t/api/{x}\n[MORVEL] GET\t/api/hello\n");
    testing::internal::CaptureStderr();
    server.print_node_arch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "level 0:\t(size : 1)\t[/ :\tapi]\n"
              "level 1:\t(size : 1)\t[api :\thello\t{x}]\n"
              "level 2:\t(size : 2)\t[hello :\tNULL][{x} :\tNULL]\n");
}

TEST(HttpServer, ParametersReachEachNewTask)
{
    ParamsServer server;
    morvel::HttpServer& same = server.max_connections(10)
                                   .peer_response_timeout(11)
                                   .receive_timeout(12)
                                   .keep_alive_timeout(13)
                                   .request_size_limit(140)
                                   .ssl_accept_timeout(15)
                                   .header_timeout(16);
    EXPECT_EQ(&same, &server);
    const WFServerParams& p = server.server_params();
    EXPECT_EQ(p.max_connections, 10u);
    EXPECT_EQ(p.peer_response_timeout, 11);
    EXPECT_EQ(p.ssl_accept_timeout, 15);
    EXPECT_EQ(p.header_timeout, 16);

    int keep_alive = -2;
    int receive = -2;
    size_t size_limit = 0;
    server.GET("/", [](const HttpReq*, HttpResp* resp) { resp->String("x"); });
    server.track([&](morvel::HttpTask* task) {
        keep_alive = Communicator::keep_alive_timeout(task);
        receive = Communicator::receive_timeout(task);
        size_limit = task->get_req()->get_size_limit();
    });
    EXPECT_EQ(run(server, morvel_test::get("/")).body, "x");
    EXPECT_EQ(keep_alive, 13);
    EXPECT_EQ(receive, 12);
    EXPECT_EQ(size_limit, 140u);
    // Over the limit: the engine's 413, before any handler.
    EXPECT_EQ(
        run(server, morvel_test::get("/", "X-Pad: " + std::string(140, 'p') + "\r\n")).status_line,
        "HTTP/1.1 413 Request Entity Too Large");
}

// A task reads the stopping mark of the server that made it, not a copy:
// a stream that is running when stop() comes sees it.
TEST(HttpServer, TaskSeesTheStopOfItsServer)
{
    ParamsServer server;
    CommSession* session = Communicator::new_session(server.service(), 0, nullptr);
    auto* task = static_cast<morvel::HttpServerTask*>(session);
    EXPECT_FALSE(task->close_flag());
    // Never started: returns at once, with the mark set.
    server.stop();
    EXPECT_TRUE(task->close_flag());
    task->dismiss();
}

TEST(HttpServer, DefaultParameters)
{
    ParamsServer server;
    const WFServerParams& p = server.server_params();
    EXPECT_EQ(p.max_connections, 2000u);
    EXPECT_EQ(p.peer_response_timeout, 10000);
    EXPECT_EQ(p.receive_timeout, -1);
    EXPECT_EQ(p.keep_alive_timeout, 60000);
    EXPECT_EQ(p.request_size_limit, static_cast<size_t>(-1));
    EXPECT_EQ(p.ssl_accept_timeout, 10000);
    EXPECT_EQ(p.header_timeout, 60000);
}

// The decoded size is counted as the body arrives: past the request size
// limit the reply is 413, not the compressed bytes.
TEST(HttpServer, GzipBodyBoundByRequestSizeLimit)
{
    HttpServer server;
    server.POST("/echo", [](const HttpReq* req, HttpResp* resp) {
        resp->String(std::to_string(req->body().size()));
    });
    std::string big(1 << 20, 'a');
    std::string packed;
    ASSERT_EQ(morvel::Compressor::gzip(&big, &packed), 0);
    std::string raw =
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
        std::to_string(packed.size()) + "\r\n\r\n" + packed;

    EXPECT_EQ(run(server, raw).body, std::to_string(big.size()));
    server.request_size_limit(64 * 1024);
    EXPECT_EQ(run(server, raw).status_line, "HTTP/1.1 413 Request Entity Too Large");
}

TEST(HttpServer, HostThatIsNotUriHostAndPortIsBadRequest)
{
    HttpServer server;
    server.GET("/", [](const HttpReq*, HttpResp* resp) { resp->String("root"); });
    server.GET("/hello", describe);
    server.GET("/api/v1/hello", [](const HttpReq*, HttpResp* resp) { resp->String("api"); });
    std::atomic<int> logged{0};
    server.track([&logged](morvel::HttpTask*) { ++logged; });

    struct Case
    {
        const char* host;
        bool valid;
    };
    const Case cases[] = {
        // Would move the request to another route or into the query.
        {"a/api/v1", false},
        {"a?", false},
        {"a#", false},
        {"a@b", false},
        {"a\\b", false},
        {"a b", false},
        {"a\tb", false},
        // (Control bytes in a header value are refused by the engine's
        // parser already.)
        {"h\xc3\xa9", false},
        {"a<b", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[]", false},
        {"[::1/x]", false},
        {":80", false},
        {"a:8o", false},
        {"a:1:2", false},
        {"a]", false},
        {"name", true},
        {"name:8080", true},
        {"1.2.3.4:80", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"my-host.example_1~:0", true},
        {"%41", true},
        {"a!$&'()*+,;=b", true},
        {"[::ffff:1.2.3.4]:1", true},
        {"[%41]", false},
    };
    int valid = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        Reply r = run(server, std::string("GET /hello HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
        if (c.valid)
        {
            ++valid;
            EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(r.body, "GET full=/hello current=/hello match=");
        }
        else
        {
            // As for a missing Host: nothing but the status.
            EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(r.body, "");
        }
        EXPECT_EQ(logged.load(), valid);
    }
}

TEST(HttpServer, DeepJsonBodyEchoedBackDoesNotExhaustStack)
{
    HttpServer server;
    server.POST("/echo", [](const HttpReq* req, HttpResp* resp) {
        resp->Json(req->json<nlohmann::json>());
    });
    auto post = [&server](const std::string& body) {
        return run(server, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };

    Reply deep = post(nested(60000));
    EXPECT_EQ(deep.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(deep.body, "null");
    std::string at_limit = nested(JSON_DEPTH_LIMIT);
    EXPECT_EQ(post(at_limit).body, at_limit);
}

namespace
{

// One keep-alive client connection to 127.0.0.1:port sending bursts of
// pipelined GET requests and reading their replies.
class LoopbackClient
{
public:
    // Connects at once but only records a failure; the caller has to ask connected() before
    // sending a burst.
    explicit LoopbackClient(unsigned short port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Two seconds for each send and receive, so a server that goes away in the middle of a
        // reply cannot block the client thread for good and keep the test from joining it.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoopbackClient() { close(fd_); }
    bool connected() const { return connected_; }

    // Sends the targets in one write; returns how many replies came back
    // complete.
    int burst(const std::vector<std::string>& targets)
    {
        std::string out;
        for (const std::string& t : targets)
            out += "GET " + t + " HTTP/1.1\r\nHost: loop\r\n\r\n";
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, which would end the whole
        // test process. An error or a partial write counts as no reply at all.
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return 0;
        int replies = 0;
        // Stops at the first reply that is missing or cut off, so a result below targets.size()
        // tells the caller that the connection is used up.
        for (size_t i = 0; i < targets.size(); ++i, ++replies)
            if (!read_reply())
                break;
        return replies;
    }

private:
    // Takes one reply off the front of `in_`, reading more when needed. Replies to pipelined
    // requests may arrive together, so bytes past the first one stay for the next call. A timeout,
    // a closed connection or a reply without Content-Length gives false.
    bool read_reply()
    {
        size_t head_end;
        while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return false;
        // The search covers the whole buffer, so a hit behind head_end belongs to a body or to the
        // next reply and does not count.
        size_t at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > head_end)
            return false;
        // 4 is the length of the blank line's "\r\n\r\n" and 16 that of "Content-Length: "; stoul
        // stops at the CR. With head_end at 100 and a length of 4, the reply takes up 108 bytes.
        size_t total = head_end + 4 + std::stoul(in_.substr(at + 16));
        while (in_.size() < total)
            if (!fill())
                return false;
        in_.erase(0, total);
        return true;
    }
    // Adds what a single recv delivers. A result of 0 means the peer has closed and a negative one
    // an error or the timeout; both end the reading.
    bool fill()
    {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    // Bytes received but not yet used; after a complete reply it begins with the next one.
    std::string in_;
};

}  // namespace

TEST(HttpServer, DestroyedWhileServingWithoutStop)
{
    // Held by pointer so that the destruction can be started at a chosen moment while the rest of
    // the test goes on.
    auto server = std::make_unique<morvel::HttpServer>();
    // Enough routes that tearing down the route table takes a while, with
    // requests arriving meanwhile.
    for (int i = 0; i < 2000; ++i)
        server->GET("/r/" + std::to_string(i),
                    [](const HttpReq*, HttpResp* resp) { resp->String("r"); });
    // Runs on a compute thread for about a millisecond, so that handlers are likely to be under
    // way there when the server is destroyed.
    server->GET("/slow", 9, [](const HttpReq*, HttpResp* resp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        resp->String("slow");
    });
    // Also answers /missing, so each target of a burst gets a reply with a body.
    server->set_default_route("/r/0");
    server->track([](morvel::HttpTask*) {});
    ASSERT_EQ(server->start(AF_INET, "127.0.0.1", 0), 0);
    // Port 0 lets the system choose a free port, so the real one has to be asked for after start.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(server->get_listen_addr(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const unsigned short port = ntohs(addr.sin_port);

    std::atomic<int> replies{0};
    std::atomic<bool> destroyed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            // Ends the thread after ten seconds even if the server keeps accepting connections.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // c * 400 gives /r/0, /r/400, /r/800 and /r/1200, so the clients hit different routes.
            // The others cover the compute queue, the default route and the last route registered.
            const std::vector<std::string> targets = {"/r/" + std::to_string(c * 400), "/slow",
                                                      "/missing", "/r/1999"};
            // Until the server is gone: a refused connection after the
            // destruction began ends the client.
            for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < deadline;
                 ++round)
            {
                LoopbackClient client(port);
                if (!client.connected())
                {
                    // The flag is set only after the destructor has returned; a connection refused
                    // earlier than that just leads to another round.
                    if (destroyed.load())
                        return;
                    continue;
                }
                for (int b = 0; b < 50; ++b)
                {
                    int n = client.burst(targets);
                    replies += n;
                    // After a short burst the connection is not used again; the outer loop opens a
                    // new one.
                    if (n < static_cast<int>(targets.size()))
                        break;
                }
            }
        });

    // Waits for 400 replies so that the destruction falls into running traffic. The deadline keeps
    // a server that does not answer from hanging the test, and the check after the loop reports
    // that case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (replies.load() < 400 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(replies.load(), 400);

    server.reset();  // no stop(): the destructor stops it
    // Has to follow the reset and come before the joins: until the clients see it, a refused
    // connection only makes them try again.
    destroyed = true;
    for (std::thread& t : clients)
        t.join();
}
