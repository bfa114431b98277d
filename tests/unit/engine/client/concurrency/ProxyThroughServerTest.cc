/*
 * Puts an engine server between client tasks and a local upstream peer, all in one process, and
 * checks what arrives after both hops. relay() queues a client task in the server task's own
 * series, so the reply goes out only after the client's callback has filled it in. One test sends
 * tagged requests from four threads and compares each echoed reply; the other lets the upstream
 * reset its connections and expects an error page from the proxy.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TestPeer.h"
#include "workflow/WFHttpServer.h"
#include "workflow/Workflow.h"

// The reverse-proxy pattern: an engine server moves each received request
// into a client task for the upstream, then moves the upstream reply into
// its own response, relaying both bodies by reference.
namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

// Meant to be called while the server task is being processed, when its request is complete and
// its reply not yet sent.
void relay(WFHttpTask *server_task, const std::string& upstream)
{
    protocol::HttpRequest *req = server_task->get_req();
    const void *body;
    size_t size;
    // The output body only points at the received bytes, so it is attached before the request is
    // moved: message and bytes then travel together.
    if (req->get_parsed_body(&body, &size) && size > 0)
        req->append_output_body_nocopy(body, size);
    // "/p0-3" becomes "/up/p0-3". The new string is complete before the setter replaces the old
    // URI it was built from.
    req->set_request_uri(std::string("/up") + req->get_request_uri());

    WFHttpTask *client =
        WFTaskFactory::create_http_task(upstream, 0, 0, [server_task](WFHttpTask *t) {
            protocol::HttpResponse *resp = t->get_resp();
            const void *body;
            size_t size;
            // A reply from the upstream counts as success whatever its status code; the other
            // branch is for exchanges that failed altogether.
            if (t->get_state() == WFT_STATE_SUCCESS) {
                if (resp->get_parsed_body(&body, &size) && size > 0)
                    resp->append_output_body_nocopy(body, size);
                *server_task->get_resp() = std::move(*resp);
            } else {
                protocol::HttpResponse *out = server_task->get_resp();
                out->set_http_version("HTTP/1.1");
                protocol::HttpUtil::set_response_status(out, 502);
                std::string text = "state " + std::to_string(t->get_state()) + " error " +
                                   std::to_string(t->get_error());
                // The text is a local that dies with this callback, so it goes through the copying
                // append, not the nocopy one.
                out->add_header_pair("Content-Length", std::to_string(text.size()));
                out->append_output_body(text);
            }
            *server_task->get_req() = std::move(*t->get_req());
        });
    *client->get_req() = std::move(*req);
    // Queued rather than started: the series runs it next and keeps server_task alive until the
    // callback has used it.
    series_of(server_task)->push_back(client);
}

// The servers are started on port 0, which lets the kernel choose; this asks for the port it
// chose. 0 means failure.
unsigned short listen_port(const WFHttpServer& server)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (server.get_listen_addr((struct sockaddr *)&addr, &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

} // namespace

TEST(ProxyThroughServer, RelaysMovedRequestsWithTargetHost)
{
    TestPeer upstream([](const Request& req, Connection& conn) {
        conn.send(TestPeer::response(200,
                                     req.method + " " + req.uri + " [" + req.body + "] " +
                                         req.header("Host") + " " + req.header("X-Tag"),
                                     "X-Upstream: 1\r\n"));
    });
    std::string target = upstream.url("/");
    WFHttpServer server([target](WFHttpTask *task) { relay(task, target); });
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = listen_port(server);
    ASSERT_NE(port, 0);

    constexpr int Threads = 4, PerThread = 24;
    std::atomic<int> ok{0}, done{0};
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::thread> threads;
    std::string up_host = "127.0.0.1:" + std::to_string(upstream.port());
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; i++) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                WFHttpTask *task = WFTaskFactory::create_http_task(
                    "http://127.0.0.1:" + std::to_string(port) + "/p" + tag, 0, 0,
                    [&, tag](WFHttpTask *task) {
                        Outcome o = Fetch::record(task);
                        std::string want =
                            "POST /up/p" + tag + " [body " + tag + "] " + up_host + " " + tag;
                        if (o.state == WFT_STATE_SUCCESS && o.code == "200" && o.body == want &&
                            o.header("X-Upstream") == "1")
                            ok++;
                        // ok is raised before done, so it is final once done reaches 96. Changing
                        // done under the mutex keeps the waiter from missing the last wake-up.
                        std::lock_guard<std::mutex> lock(mutex);
                        done++;
                        cond.notify_all();
                    });
                task->get_req()->set_method("POST");
                task->get_req()->add_header_pair("X-Tag", tag);
                task->get_req()->append_output_body("body " + tag);
                task->start();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return done.load() == Threads * PerThread; }));
    }
    server.stop();
    EXPECT_EQ(ok.load(), Threads * PerThread);
    // The upstream saw the target's Host, never the proxy's.
    for (const auto& r : upstream.requests())
        EXPECT_EQ(r.values("Host"), std::vector<std::string>{up_host});
}

TEST(ProxyThroughServer, ReportsUpstreamFailureToTheClient)
{
    TestPeer upstream([](const Request&, Connection& conn) { conn.reset(); });
    std::string target = upstream.url("/");
    WFHttpServer server([target](WFHttpTask *task) { relay(task, target); });
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    Outcome o = Fetch("http://127.0.0.1:" + std::to_string(listen_port(server)) + "/x").run();
    server.stop();
    // The exchange with the proxy itself went well, so the task succeeds; the upstream failure
    // shows only in the status and body.
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.code, "502");
    // 1 is the system error state and 104 is ECONNRESET on Linux.
    EXPECT_EQ(o.body, "state 1 error 104");
}
