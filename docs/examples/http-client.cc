// The engine's HTTP client from a handler: /fetch makes a client task for
// the URL it is given, adds it to the request's series, and answers with
// what the task got. The other routes are something to fetch.
//
//   ./http-client 8080 [ca.pem]
//   curl 'http://127.0.0.1:8080/fetch?url=http://127.0.0.1:8080/hello'
//   curl 'http://127.0.0.1:8080/fetch?url=http://127.0.0.1:8080/moved'   -> followed
//   curl 'http://127.0.0.1:8080/fetch?url=http://127.0.0.1:8080/echo&body=hi'
//   curl 'http://127.0.0.1:8080/fetch?url=http://127.0.0.1:8080/slow&timeout_ms=100'
//   curl 'http://127.0.0.1:8080/fetch?url=https://localhost:8443/hello'  -> verified
#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>
#include <workflow/WFGlobal.h>
#include <workflow/WFHttpTask.h>
#include <workflow/WFTaskFactory.h>

using morvel::HttpReq;
using morvel::HttpResp;

// "status 200\n" and the body, or the failure as the engine names it.
static std::string outcome(WFHttpTask* task)
{
    int state = task->get_state();
    if (state != WFT_STATE_SUCCESS)
    {
        std::string text = "error: ";
        text += WFGlobal::get_error_string(state, task->get_error());
        if (task->get_timeout_reason() == TOR_TRANSMIT_TIMEOUT)
            text += " (reading or writing)";
        return text + "\n";
    }
    const void* body;
    size_t size;
    task->get_resp()->get_parsed_body(&body, &size);
    return "status " + std::string(task->get_resp()->get_status_code()) + "\n" +
           std::string(static_cast<const char*>(body), size);
}

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;

    // https:// peers are verified against the system's CAs; a private CA
    // is trusted in addition, before the first https task.
    if (argc > 2 && !WFGlobal::set_ssl_client_ca(argv[2], nullptr))
    {
        fprintf(stderr, "cannot read CA file %s\n", argv[2]);
        return 1;
    }

    morvel::HttpServer server;
    server.GET("/hello", [](const HttpReq*, HttpResp* resp) { resp->String("hello\n"); });
    server.GET("/moved", [](const HttpReq*, HttpResp* resp) {
        resp->set_status(302);
        resp->add_header("Location", "/hello");
    });
    server.POST("/echo", [](const HttpReq* req, HttpResp* resp) {
        resp->String("got " + req->body() + "\n");
    });
    server.GET("/slow", [](const HttpReq*, HttpResp* resp) {
        resp->Timer(static_cast<time_t>(2), 0, [resp] { resp->String("slow\n"); });
    });

    server.GET("/fetch", [](const HttpReq* req, HttpResp* resp) {
        // Follows up to 3 redirects; retries once after a system error. A URL
        // that cannot be used fails in the callback, never here.
        WFHttpTask* task = WFTaskFactory::create_http_task(
            req->query("url"), 3, 1, [resp](WFHttpTask* t) { resp->String(outcome(t)); });

        // The request is pre-filled from the URL (GET, Host, the path);
        // a body makes it a POST here, and gets its Content-Length.
        protocol::HttpRequest* out = task->get_req();
        const std::string& body = req->query("body");
        if (!body.empty())
        {
            out->set_method("POST");
            out->add_header_pair("Content-Type", "text/plain");
            out->append_output_body(body);
        }

        // A response over 1 MiB fails with EMSGSIZE instead of being kept.
        task->get_resp()->set_size_limit(1 << 20);
        // Each read or write may take timeout_ms (default: the engine's
        // response_timeout, 10 s); the whole response as well.
        int timeout_ms = atoi(req->default_query("timeout_ms", "0").c_str());
        if (timeout_ms > 0)
        {
            task->set_send_timeout(timeout_ms);
            task->set_receive_timeout(timeout_ms);
        }

        // The series owns the task; the reply waits for its callback.
        resp->add_task(task);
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
