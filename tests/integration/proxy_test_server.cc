// The application the end-to-end tests of the reverse proxy talk to.
// Usage: proxy_test_server CA_FILE [CERT KEY]. Serves on 127.0.0.1 at a
// port of the system's choice ("port N" on standard error), and with CERT
// and KEY the same routes over TLS at a second one; trusts the
// test's throwaway CA (CA_FILE, PEM) for https:// upstreams besides the
// system's; a character or the end of standard input stops it. Each read
// or write to an upstream must progress within 3 s.
//
// Routes (any method; TO is the percent-encoded target URL):
//   /proxy?to=TO[&redirects=N][&limit=BYTES]
//       sets the header X-Handler and the cookie handler=1, then
//       Http(TO), Http(TO, N) or Http(TO, N, BYTES)
//   /proxy_edit?to=TO
//       Http(TO, options): X-Forwarded-Proto https; the upstream request
//       gets X-Edited: request and loses its X-Drop lines; the relayed
//       reply gets X-Up: edited (in place of upstream's) and loses its
//       X-End lines
//   /proxy_then?to=TO
//       Http(TO), then a task that reports the request as it finds it in
//       X-Seen: method, request-URI, X-Client, body, separated by "|"
//   /proxy_watch?to=TO&tag=T
//       Http(TO), then a task that registers a completion callback: after
//       the reply (and the proxy's own callbacks) it writes
//       "[watch T] state=S status=C errmsg=M" to standard error, M being the
//       "errmsg" of the JSON error object that ends the body, if any
//   /proxy_stream?to=TO
//       a streaming route whose handler calls Http(TO) before the body:
//       the body goes up as it arrives

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ServeUntilInput.h"
#include "core/HttpProxy.h"
#include "core/HttpServer.h"
#include "core/HttpServerTask.h"
#include "util/CodeUtil.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpTask;

namespace
{

// Each read or write to an upstream must progress within this.
constexpr int kUpstreamTimeoutMs = 3000;

std::string target(const HttpReq* req)
{
    return morvel::CodeUtil::url_decode(req->query("to"));
}

// The errmsg of the JSON error object that ends the body, "" when there
// is none (an error reply after a relayed body follows that body).
std::string errmsg_of(const HttpResp* resp)
{
    const void* blocks[16];
    size_t sizes[16];
    size_t n = resp->get_output_body_blocks(blocks, sizes, 16);
    std::string body;
    for (size_t i = 0; i < n; ++i)
        body.append(static_cast<const char*>(blocks[i]), sizes[i]);
    size_t at = body.rfind("{\"errmsg\":");
    if (at == std::string::npos)
        return "";
    body.erase(0, at);
    if (!nlohmann::json::accept(body))
        return "";
    nlohmann::json js = nlohmann::json::parse(body);
    return js.is_object() ? js.value("errmsg", "") : "";
}

void routes(morvel::HttpServer& server)
{
    server.ROUTE(
        "/proxy",
        [](const HttpReq* req, HttpResp* resp) {
            resp->headers["X-Handler"] = "handler";
            resp->add_cookie(morvel::HttpCookie("handler", "1"));
            if (req->has_query("limit"))
                resp->Http(target(req), atoi(req->query("redirects").c_str()),
                           strtoull(req->query("limit").c_str(), nullptr, 10));
            else if (req->has_query("redirects"))
                resp->Http(target(req), atoi(req->query("redirects").c_str()));
            else
                resp->Http(target(req));
        },
        morvel::Verb::ANY);

    server.ROUTE(
        "/proxy_edit",
        [](const HttpReq* req, HttpResp* resp) {
            morvel::HttpProxyOptions options;
            options.forwarded_proto = "https";
            options.edit_request = [](const HttpReq*, protocol::HttpRequest* up) {
                up->set_header_pair("X-Edited", "request");
                protocol::HttpHeaderCursor cursor(up);
                while (cursor.find_and_erase("X-Drop"))
                    ;
            };
            options.edit_reply = [](HttpResp* reply) {
                reply->headers["X-Up"] = "edited";
                protocol::HttpHeaderCursor cursor(reply);
                while (cursor.find_and_erase("X-End"))
                    ;
            };
            resp->Http(target(req), options);
        },
        morvel::Verb::ANY);

    server.ROUTE(
        "/proxy_then",
        [](const HttpReq* req, HttpResp* resp) {
            resp->Http(target(req));
            resp->add_task(WFTaskFactory::create_go_task("proxy_test", [req, resp] {
                resp->headers["X-Seen"] = std::string(req->get_method()) + "|" +
                                          req->get_request_uri() + "|" + req->header("X-Client") +
                                          "|" + req->body();
            }));
        },
        morvel::Verb::ANY);

    server.ROUTE(
        "/proxy_watch",
        [](const HttpReq* req, HttpResp* resp) {
            resp->Http(target(req));
            std::string tag = req->query("tag");
            resp->add_task(WFTaskFactory::create_go_task("proxy_test", [resp, tag] {
                morvel::task_of(resp)->add_callback([tag](HttpTask* task) {
                    const HttpResp* r = task->get_resp();
                    const char* status = r->get_status_code();
                    fprintf(stderr, "[watch %s] state=%d status=%s errmsg=%s\n", tag.c_str(),
                            task->get_state(), status ? status : "-", errmsg_of(r).c_str());
                });
            }));
        },
        morvel::Verb::ANY);

    server.ROUTE_STREAM(
        "/proxy_stream",
        [](const HttpReq* req, HttpResp* resp, morvel::BodyStream*) { resp->Http(target(req)); },
        morvel::Verb::ANY);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4)
    {
        fprintf(stderr, "usage: proxy_test_server CA_FILE [CERT KEY]\n");
        return 2;
    }
    // An upstream that accepts and never answers fails within seconds.
    WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.endpoint_params.response_timeout = kUpstreamTimeoutMs;
    WORKFLOW_library_init(&settings);
    if (!WFGlobal::set_ssl_client_ca(argv[1], nullptr))
    {
        fprintf(stderr, "cannot load the CA file %s\n", argv[1]);
        return 1;
    }
    morvel::HttpServer server;
    routes(server);
    if (argc < 4)
        return serve_until_input({&server});
    morvel::HttpServer tls_server;
    routes(tls_server);
    if (start_and_report(server) == 0)
        return 1;
    if (start_and_report(tls_server, 0, argv[2], argv[3]) == 0)
    {
        server.stop();
        return 1;
    }
    return serve_started_until_input({&server, &tls_server});
}
