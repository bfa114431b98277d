#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TempCert.h"
#include "TempDir.h"
#include "TestPeer.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"
#include "workflow/Workflow.h"

namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

// A port nothing listens on: bound once, then released.
unsigned short closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, (struct sockaddr *)&addr, sizeof addr);
    getsockname(fd, (struct sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Answers every request with 200 and the request-URI as the body.
void echo_uri(const Request& req, Connection& conn)
{
    conn.send(TestPeer::response(200, req.uri));
}

} // namespace

TEST(HttpClientTask, FetchesFromPlainPeer)
{
    TestPeer peer([](const Request&, Connection& conn) {
        conn.send(TestPeer::response(200, "hello", "X-Peer: yes\r\n"));
    });
    Fetch fetch(peer.url("/a/b?x=1#frag"));
    Outcome o = fetch.run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.code, "200");
    EXPECT_EQ(o.body, "hello");
    EXPECT_EQ(o.header("X-Peer"), "yes");
    EXPECT_TRUE(o.on_loop);
    EXPECT_FALSE(o.inside_start);

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].uri, "/a/b?x=1");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(reqs[0].values("Connection"), std::vector<std::string>{"Keep-Alive"});
    EXPECT_TRUE(reqs[0].values("Content-Length").empty());
    EXPECT_TRUE(reqs[0].values("Authorization").empty());
}

TEST(HttpClientTask, SendsBasicAuthorizationFromUserinfo)
{
    TestPeer peer(echo_uri);
    std::string url = "http://us%20er:p%3Ass@127.0.0.1:" + std::to_string(peer.port()) + "/";
    Outcome o = Fetch(url).run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic dXMgZXI6cDpzcw==");
}

TEST(HttpClientTask, AddsContentLengthAndConnectionOnlyWhenNeeded)
{
    struct Case
    {
        const char *method;
        const char *body;
        const char *preset;         // header line set before the start, "" none
        int keep_alive;             // -2: leave the default
        const char *content_length; // expected values joined by ',', "" none
        const char *connection;
        // clang-format off
    } cases[] = {
        // method    body   preset header             keep  Content-Length  Connection
        {"GET",      "",    "",                        -2,   "",             "Keep-Alive"},
        {"GET",      "abc", "",                        -2,   "3",            "Keep-Alive"},
        {"POST",     "",    "",                        -2,   "0",            "Keep-Alive"},
        {"PUT",      "",    "",                        -2,   "0",            "Keep-Alive"},
        {"post",     "",    "",                        -2,   "",             "Keep-Alive"},
        {"DELETE",   "",    "",                        -2,   "",             "Keep-Alive"},
        {"POST",     "xy",  "",                        -2,   "2",            "Keep-Alive"},
        {"POST",     "xy",  "Content-Length: 2",       -2,   "2",            "Keep-Alive"},
        {"GET",      "",    "Connection: close",       -2,   "",             "close"},
        {"GET",      "",    "",                        0,    "",             "close"},
        {"POST",     "3\r\nabc\r\n0\r\n\r\n", "Transfer-Encoding: chunked", -2, "", "Keep-Alive"},
    };
    // clang-format on
    TestPeer peer(echo_uri);
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " [" + c.body + "] " + c.preset);
        Fetch fetch(peer.url("/"));
        protocol::HttpRequest *req = fetch.task()->get_req();
        req->set_method(c.method);
        if (c.body[0])
            req->append_output_body(c.body);
        std::string preset = c.preset;
        if (!preset.empty()) {
            size_t colon = preset.find(": ");
            req->add_header_pair(preset.substr(0, colon), preset.substr(colon + 2));
        }
        if (c.keep_alive != -2)
            fetch.task()->set_keep_alive(c.keep_alive);
        Outcome o = fetch.run();
        ASSERT_EQ(o.state, WFT_STATE_SUCCESS);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), ++seen);
        const Request& r = reqs.back();
        std::string cl;
        for (const auto& v : r.values("Content-Length"))
            cl += (cl.empty() ? "" : ",") + v;
        EXPECT_EQ(cl, c.content_length);
        EXPECT_EQ(r.values("Connection"), std::vector<std::string>{c.connection});
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.method, c.method);
    }
}

TEST(HttpClientTask, ReportsBadUrlsInCallbackFromEventLoop)
{
    struct Case
    {
        const char *url;
        int error;
        // clang-format off
    } cases[] = {
        // url                        task error
        {"not a url",                 WFT_ERR_URI_PARSE_FAILED},
        {"http://bad host/",          WFT_ERR_URI_PARSE_FAILED},
        {"http:///nohost",            WFT_ERR_URI_PARSE_FAILED},
        {"ftp://127.0.0.1/",          WFT_ERR_URI_SCHEME_INVALID},
        {"hTTp://127.0.0.1/",         WFT_ERR_URI_SCHEME_INVALID},
        {"http://127.0.0.1:0/",       WFT_ERR_URI_PORT_INVALID},
        {"http://127.0.0.1:70000/",   WFT_ERR_URI_PORT_INVALID},
        {"http://127.0.0.1/a b",      WFT_ERR_URI_PARSE_FAILED},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = Fetch(c.url).run();
        EXPECT_EQ(o.state, WFT_STATE_TASK_ERROR);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.on_loop);
        EXPECT_FALSE(o.inside_start);
        EXPECT_FALSE(o.has_body);
    }
}

TEST(HttpClientTask, ExplicitPortMakesAnyCaseOfSchemeUsable)
{
    TestPeer peer(echo_uri);
    Outcome o = Fetch("hTTp://127.0.0.1:" + std::to_string(peer.port()) + "/x").run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.body, "/x");
}

TEST(HttpClientTask, ParsedUriFormMatchesUrlForm)
{
    TestPeer peer(echo_uri);
    struct Case
    {
        std::string url;
        int state;
        int error;
        // clang-format off
    } cases[] = {
        // url                          state                  error
        {peer.url("/parsed?q=1"),       WFT_STATE_SUCCESS,     0},
        {"http://bad host/",            WFT_STATE_TASK_ERROR,  WFT_ERR_URI_PARSE_FAILED},
        {"gopher://127.0.0.1/",         WFT_STATE_TASK_ERROR,  WFT_ERR_URI_SCHEME_INVALID},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedURI uri;
        URIParser::parse(c.url, uri);
        std::promise<Outcome> promise;
        WFHttpTask *task = WFTaskFactory::create_http_task(
            uri, 0, 0, [&promise](WFHttpTask *t) { promise.set_value(Fetch::record(t)); });
        task->start();
        auto future = promise.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Outcome o = future.get();
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        if (c.state == WFT_STATE_SUCCESS) {
            EXPECT_EQ(o.body, "/parsed?q=1");
        }
    }
    // A task that is never started can be thrown away.
    WFTaskFactory::create_http_task(peer.url("/"), 0, 0, nullptr)->dismiss();
    EXPECT_EQ(peer.connections(), 1);
}

TEST(HttpClientTask, FetchesOverTls)
{
    TempCa ca;
    TempCa::Leaf leaf;
    ASSERT_TRUE(ca.issue("localhost", "DNS:localhost,IP:127.0.0.1", leaf));
    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(ca.cert.c_str(), nullptr));
    TestPeer peer([](const Request& req,
                     Connection& conn) { conn.send(TestPeer::response(200, "secure " + req.uri)); },
                  leaf.cert, leaf.key);

    // Two in one series: the second reuses the TLS connection.
    Fetch first(peer.url("/one")), second(peer.url("/two"));
    SeriesWork *series = Workflow::create_series_work(first.task(), nullptr);
    series->push_back(second.task());
    series->start();
    Outcome a = first.wait(), b = second.wait();
    EXPECT_EQ(a.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(a.body, "secure /one");
    EXPECT_EQ(b.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(b.body, "secure /two");
    EXPECT_EQ(peer.connections(), 1);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(HttpClientTask, ReportsTlsFailureAsSslError)
{
    // A peer that answers in plain text before any TLS record.
    TestPeer peer([](const Request&, Connection&) {});
    peer.set_greeting("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    Outcome o = Fetch(url, 0, 3).run();
    EXPECT_EQ(o.state, WFT_STATE_SSL_ERROR);
    EXPECT_EQ(o.error, SSL_ERROR_SSL);
    // SSL errors are final: no retry.
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_STREQ(WFGlobal::get_error_string(o.state, o.error), "SSL Error SSL");
    // No certificate was refused: there is no reason to add.
    EXPECT_EQ(o.detail, "");
}

TEST(HttpClientTask, FollowsRedirects)
{
    std::string self;
    TestPeer peer([&self](const Request& req, Connection& conn) {
        std::string loc;
        if (req.uri == "/rel")
            loc = "/final";
        else if (req.uri == "/abs")
            loc = self + "/final";
        else if (req.uri == "/net")
            loc = "//127.0.0.1:" + self.substr(self.rfind(':') + 1) + "/final";
        else if (req.uri == "/dir/page")
            loc = "next";
        else if (req.uri == "/dir/next")
            loc = "/final?from=dir";
        else if (req.uri == "/chain1")
            loc = "/chain2";
        else if (req.uri == "/chain2")
            loc = "/final";
        if (!loc.empty()) {
            int code = req.uri == "/abs"      ? 301
                       : req.uri == "/net"    ? 307
                       : req.uri == "/chain2" ? 308
                                              : 302;
            conn.send(TestPeer::response(code, "moved", "Location: " + loc + "\r\n"));
        } else {
            conn.send(TestPeer::response(200, "final " + req.uri + " " + req.header("Host")));
        }
    });
    self = "http://127.0.0.1:" + std::to_string(peer.port());
    std::string host = "127.0.0.1:" + std::to_string(peer.port());

    struct Case
    {
        const char *path;
        int redirect_max;
        const char *code;
        const char *body;
        // clang-format off
    } cases[] = {
        // start         max  final status  final body
        {"/rel",         1,   "200",        "final /final "},
        {"/abs",         1,   "200",        "final /final "},
        {"/net",         1,   "200",        "final /final "},
        {"/dir/page",    2,   "200",        "final /final?from=dir "},
        {"/chain1",      2,   "200",        "final /final "},
        // Exhausted: the redirect itself is the result.
        {"/chain1",      1,   "308",        "moved"},
        {"/rel",         0,   "302",        "moved"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.redirect_max));
        Outcome o = Fetch(self + c.path, c.redirect_max).run();
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(o.code, c.code);
        std::string body = c.body;
        if (body.compare(0, 5, "final") == 0)
            body += host;
        EXPECT_EQ(o.body, body);
    }
}

TEST(HttpClientTask, RedirectWithoutLocationIsTaskError)
{
    TestPeer peer([](const Request& req, Connection& conn) {
        if (req.uri == "/none")
            conn.send(TestPeer::response(302, "x"));
        else
            conn.send(TestPeer::response(301, "x", "Location: \r\n"));
    });
    for (const char *path : {"/none", "/empty"}) {
        SCOPED_TRACE(path);
        Outcome o = Fetch(peer.url(path), 3).run();
        EXPECT_EQ(o.state, WFT_STATE_TASK_ERROR);
        EXPECT_EQ(o.error, WFT_ERR_HTTP_BAD_REDIRECT_HEADER);
        EXPECT_STREQ(WFGlobal::get_error_string(o.state, o.error), "Http Bad Redirect Header");
        // The redirect response stays readable.
        EXPECT_TRUE(o.code == "302" || o.code == "301");
    }
}

TEST(HttpClientTask, RedirectRewritesMethodAndAuthorization)
{
    unsigned short port = 0;
    TestPeer peer([&port](const Request& req, Connection& conn) {
        std::string p = std::to_string(port);
        std::string loc;
        if (req.uri.compare(0, 5, "/code") == 0)
            loc = "/final";
        else if (req.uri == "/same")
            loc = "/final";
        else if (req.uri == "/other")
            loc = "http://localhost:" + p + "/final";
        else if (req.uri == "/newuser")
            loc = "http://bob:pw@localhost:" + p + "/final";
        if (!loc.empty()) {
            int code = req.uri.size() > 5 && req.uri.compare(0, 5, "/code") == 0
                           ? atoi(req.uri.c_str() + 5)
                           : 302;
            conn.send(TestPeer::response(code, "", "Location: " + loc + "\r\n"));
        } else {
            conn.send(TestPeer::response(200, "ok"));
        }
    });
    port = peer.port();
    std::string p = std::to_string(port);

    struct MethodCase
    {
        int code;
        const char *method;
        const char *after;
        // clang-format off
    } methods[] = {
        // status  method   method after the redirect
        {301, "POST",   "GET"},
        {302, "PUT",    "GET"},
        {303, "DELETE", "GET"},
        {303, "HEAD",   "HEAD"},
        {307, "POST",   "POST"},
        {308, "PUT",    "PUT"},
    };
    // clang-format on
    for (const auto& m : methods) {
        SCOPED_TRACE(std::to_string(m.code) + " " + m.method);
        size_t before = peer.requests().size();
        Fetch fetch(peer.url("/code" + std::to_string(m.code)), 1);
        fetch.task()->get_req()->set_method(m.method);
        fetch.task()->get_req()->append_output_body("data");
        Outcome o = fetch.run();
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_EQ(reqs.back().method, m.after);
        EXPECT_EQ(reqs.back().uri, "/final");
        // The body goes along.
        EXPECT_EQ(reqs.back().body, "data");
    }

    struct AuthCase
    {
        const char *path;
        const char *host;          // Host at the final request
        const char *authorization; // Authorization at the final request
        // clang-format off
    } auths[] = {
        // start      final Host   final Authorization
        {"/same",     "127.0.0.1", "Basic dTpw"},
        {"/other",    "localhost", ""},
        {"/newuser",  "localhost", "Basic Ym9iOnB3"},
    };
    // clang-format on
    for (const auto& a : auths) {
        SCOPED_TRACE(a.path);
        size_t before = peer.requests().size();
        Outcome o = Fetch("http://u:p@127.0.0.1:" + p + a.path, 1).run();
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_EQ(reqs[before].header("Authorization"), "Basic dTpw");
        EXPECT_EQ(reqs.back().values("Host"),
                  std::vector<std::string>{std::string(a.host) + ":" + p});
        EXPECT_EQ(reqs.back().header("Authorization"), a.authorization);
        EXPECT_LE(reqs.back().values("Authorization").size(), 1u);
    }
}

TEST(HttpClientTask, RetriesOnlyAfterSystemErrors)
{
    struct Case
    {
        int resets; // connections reset before the peer answers
        int retry_max;
        int state;
        int error;
        int connections;
        // clang-format off
    } cases[] = {
        // resets  retries  state                 error       connections
        {2,        2,       WFT_STATE_SUCCESS,    0,          3},
        {2,        5,       WFT_STATE_SUCCESS,    0,          3},
        {2,        1,       WFT_STATE_SYS_ERROR,  ECONNRESET, 2},
        {1,        0,       WFT_STATE_SYS_ERROR,  ECONNRESET, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("resets " + std::to_string(c.resets) + " retries " +
                     std::to_string(c.retry_max));
        int resets = c.resets;
        TestPeer peer([resets](const Request& req, Connection& conn) {
            if (req.connection < resets)
                conn.reset();
            else
                conn.send(TestPeer::response(200, "at last"));
        });
        Outcome o = Fetch(peer.url("/"), 0, c.retry_max).run();
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(peer.connections(), c.connections);
        if (c.state == WFT_STATE_SUCCESS) {
            EXPECT_EQ(o.body, "at last");
        }
    }
}

TEST(HttpClientTask, ReportsRefusedConnection)
{
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    Outcome o = Fetch(url, 0, 2).run();
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ECONNREFUSED);
    EXPECT_EQ(o.error, 111);
    EXPECT_STREQ(WFGlobal::get_error_string(o.state, o.error), strerror(ECONNREFUSED));
    EXPECT_TRUE(o.on_loop);
}

TEST(HttpClientTask, ReportsResolutionFailureAsDnsError)
{
    // An empty label: the C library refuses the name itself, so the lookup
    // fails without a query leaving the machine.
    Outcome o = Fetch("http://a..invalid/", 0, 2).run();
    EXPECT_EQ(o.state, WFT_STATE_DNS_ERROR);
    EXPECT_EQ(o.error, EAI_NONAME);
    EXPECT_STREQ(WFGlobal::get_error_string(o.state, o.error), gai_strerror(EAI_NONAME));
}

TEST(HttpClientTask, ResolvesHostNames)
{
    TestPeer peer(echo_uri);
    Outcome o = Fetch("http://localhost:" + std::to_string(peer.port()) + "/name").run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.body, "/name");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Host"), "localhost:" + std::to_string(peer.port()));
}

TEST(HttpClientTask, ReportsUpstreamReset)
{
    TestPeer peer([](const Request&, Connection& conn) { conn.reset(); });
    Outcome o = Fetch(peer.url("/")).run();
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ECONNRESET);
    EXPECT_EQ(o.error, 104);
    EXPECT_FALSE(o.has_body);
}

TEST(HttpClientTask, ReceiveTimeoutBoundsTheWholeResponse)
{
    // The peer sends the header, then nothing more.
    TestPeer peer([](const Request&, Connection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    });
    Fetch fetch(peer.url("/"));
    fetch.task()->set_receive_timeout(200);
    auto start = std::chrono::steady_clock::now();
    Outcome o = fetch.run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.timeout_reason, TOR_TRANSMIT_TIMEOUT);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // The header arrived, so the response is readable.
    EXPECT_EQ(o.code, "200");
    EXPECT_TRUE(o.has_body);
    EXPECT_EQ(o.body, "abc");
}

TEST(HttpClientTask, WatchTimeoutBoundsWaitForFirstByte)
{
    struct Case
    {
        const char *name;
        const char *sent; // what the peer sends before going silent
        int timeout_reason;
        // clang-format off
    } cases[] = {
        // name          bytes sent                           reason
        {"silent",       "",                                  TOR_WAIT_TIMEOUT},
        {"header only",  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", TOR_TRANSMIT_TIMEOUT},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = c.sent;
        TestPeer peer([sent](const Request&, Connection& conn) {
            if (!sent.empty())
                conn.send(sent);
        });
        Fetch fetch(peer.url("/"));
        fetch.task()->set_watch_timeout(200);
        // Bounds the case where the first byte came (the per-read limit is
        // the global 10 s).
        fetch.task()->set_receive_timeout(600);
        auto start = std::chrono::steady_clock::now();
        Outcome o = fetch.run();
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(o.error, ETIMEDOUT);
        EXPECT_EQ(o.timeout_reason, c.timeout_reason);
        EXPECT_GE(elapsed,
                  std::chrono::milliseconds(c.timeout_reason == TOR_WAIT_TIMEOUT ? 200 : 600));
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
}

TEST(HttpClientTask, EnforcesResponseSizeLimit)
{
    std::string big(10000, 'x');
    TestPeer peer(
        [&big](const Request&, Connection& conn) { conn.send(TestPeer::response(200, big)); });
    struct Case
    {
        size_t limit;
        int state;
        int error;
        // clang-format off
    } cases[] = {
        // limit   state                 error
        {1000,     WFT_STATE_SYS_ERROR,  EMSGSIZE},
        {10010,    WFT_STATE_SYS_ERROR,  EMSGSIZE},   // header counts too
        {20000,    WFT_STATE_SUCCESS,    0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Fetch fetch(peer.url("/"), 0, 0);
        fetch.task()->get_resp()->set_size_limit(c.limit);
        Outcome o = fetch.run();
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        if (c.state == WFT_STATE_SUCCESS) {
            EXPECT_EQ(o.body, big);
        }
    }
}

TEST(HttpClientTask, KeepsChunkedBodyAsReceived)
{
    const std::string chunked = "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n";
    TestPeer peer([&chunked](const Request&, Connection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
    });
    Fetch first(peer.url("/1")), second(peer.url("/2"));
    SeriesWork *series = Workflow::create_series_work(first.task(), nullptr);
    series->push_back(second.task());
    series->start();
    Outcome a = first.wait(), b = second.wait();
    for (const Outcome *o : {&a, &b}) {
        EXPECT_EQ(o->state, WFT_STATE_SUCCESS);
        EXPECT_EQ(o->body, chunked);
    }
    // Chunked framing ends the message: the connection was reused.
    EXPECT_EQ(peer.connections(), 1);
}

// How a response ends when the peer ends the connection: only a body
// without length or chunked coding may end there, and only at a FIN (a
// reset may have dropped bytes on their way). Everything else the peer cut
// short is a failure that says how and where it was cut, however much had
// arrived.
TEST(HttpClientTask, PeerEndingTheConnectionCompletesOnlyCloseDelimitedBodies)
{
    const std::string closed = "truncated response: the peer closed the connection ";
    const std::string reset = "truncated response: the peer reset the connection ";
    const std::string in_body = "inside its body";
    const std::string in_header = "inside its header";
    struct Case
    {
        const char *name;
        bool reset;
        std::string sent;
        std::string detail; // "" for a success
        // clang-format off
    } cases[] = {
        // name                           RST    what the peer sends before it ends
        {"length body, FIN",              false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",           closed + in_body},
        {"length body, RST",              true,  "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",           reset + in_body},
        {"inside a chunk, FIN",           false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\npart", closed + in_body},
        {"inside a chunk-size line, RST", true,  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1",  reset + in_body},
        {"no last chunk, FIN",            false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",    closed + in_body},
        {"inside the header, FIN",        false, "HTTP/1.1 200 OK\r\nContent-Len",                                     closed + in_header},
        {"inside the header, RST",        true,  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",                            reset + in_header},
        {"before the response, FIN",      false, "",                                                                    "the peer closed the connection before the response"},
        {"close-delimited 1.1, FIN",      false, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nuntil the end",                     ""},
        {"close-delimited 1.0, FIN",      false, "HTTP/1.0 200 OK\r\n\r\nuntil the end",                              ""},
        {"close-delimited 1.1, RST",      true,  "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nuntil the end",                     reset + in_body},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool rst = c.reset;
        std::string sent = c.sent;
        TestPeer peer([rst, sent](const Request&, Connection& conn) {
            if (!sent.empty())
                conn.send(sent);
            // Let the bytes leave before an RST could discard them.
            usleep(50 * 1000);
            if (rst)
                conn.reset();
            else
                conn.close();
        });
        Outcome o = Fetch(peer.url("/")).run();
        if (c.detail.empty()) {
            EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
            EXPECT_EQ(o.error, 0);
            EXPECT_EQ(o.body, "until the end");
        } else {
            EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
            EXPECT_EQ(o.error, ECONNRESET);
        }
        EXPECT_EQ(o.detail, c.detail);
    }
}

TEST(HttpClientTask, TruncatedResponseStaysReadable)
{
    TestPeer peer([](const Request&, Connection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Part: 1\r\n\r\nonly this");
        conn.close();
    });
    Outcome o = Fetch(peer.url("/")).run();
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ECONNRESET);
    EXPECT_EQ(o.code, "200");
    EXPECT_EQ(o.header("X-Part"), "1");
    EXPECT_TRUE(o.has_body);
    EXPECT_EQ(o.body, "only this");
}

TEST(HttpClientTask, ReusesKeepAliveConnections)
{
    struct Case
    {
        const char *name;
        const char *response_extra; // extra response header
        int keep_alive;             // -2: default
        int connections;
        // clang-format off
    } cases[] = {
        // name                    response header          keep  connections
        {"keep-alive",             "",                      -2,   1},
        {"response close",         "Connection: close\r\n", -2,   3},
        {"request keep-alive 0",   "",                      0,    3},
        {"1.0 response",           "HTTP/1.0",              -2,   3},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = c.response_extra;
        TestPeer peer([extra](const Request& req, Connection& conn) {
            if (extra == "HTTP/1.0") {
                conn.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(req.uri.size()) +
                          "\r\n\r\n" + req.uri);
            } else {
                conn.send(TestPeer::response(200, req.uri, extra));
            }
            if (!extra.empty())
                conn.close();
        });
        std::vector<std::unique_ptr<Fetch>> fetches;
        for (int i = 0; i < 3; i++) {
            fetches.push_back(std::make_unique<Fetch>(peer.url("/" + std::to_string(i))));
            if (c.keep_alive != -2)
                fetches.back()->task()->set_keep_alive(c.keep_alive);
        }
        SeriesWork *series = Workflow::create_series_work(fetches[0]->task(), nullptr);
        series->push_back(fetches[1]->task());
        series->push_back(fetches[2]->task());
        series->start();
        for (int i = 0; i < 3; i++) {
            Outcome o = fetches[i]->wait();
            EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
            EXPECT_EQ(o.body, "/" + std::to_string(i));
        }
        EXPECT_EQ(peer.connections(), c.connections);
    }
}

TEST(HttpClientTask, ReplacesPooledConnectionThePeerClosed)
{
    // Keep-alive response, then the peer closes the idle connection.
    TestPeer peer([](const Request& req, Connection& conn) {
        conn.send(TestPeer::response(200, req.uri));
        conn.close();
    });
    Fetch first(peer.url("/a"));
    Outcome a = first.run();
    ASSERT_EQ(a.state, WFT_STATE_SUCCESS);
    // Started from the callback's loop would reuse at once; from here the
    // second task may land on any loop, so run both in one series instead.
    Fetch second(peer.url("/b")), third(peer.url("/c"));
    SeriesWork *series = Workflow::create_series_work(second.task(), nullptr);
    series->push_back(third.task());
    series->start();
    Outcome b = second.wait(), c = third.wait();
    EXPECT_EQ(b.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(b.body, "/b");
    EXPECT_EQ(c.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(c.body, "/c");
    EXPECT_EQ(peer.connections(), 3);
}

TEST(HttpClientTask, ReplacesStalePooledConnectionForRepeatableMethods)
{
    struct Case
    {
        const char *method;
        bool partial; // the peer sends part of a reply before closing
        int state;
        int error;
        int connections;
        // clang-format off
    } cases[] = {
        // method   partial  second task's state    error       connections
        {"GET",     false,   WFT_STATE_SUCCESS,     0,          2},
        {"PUT",     false,   WFT_STATE_SUCCESS,     0,          2},
        {"POST",    false,   WFT_STATE_SYS_ERROR,   ECONNRESET, 1},
        {"GET",     true,    WFT_STATE_SYS_ERROR,   ECONNRESET, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.partial ? " partial" : ""));
        bool partial = c.partial;
        // Answers the first request of a connection, then closes on the
        // second one as a server whose keep-alive ran out would.
        TestPeer peer([partial](const Request& req, Connection& conn) {
            if (req.index == 0) {
                conn.send(TestPeer::response(200, req.uri));
                return;
            }
            if (partial)
                conn.send("HTTP/1.1 200 OK\r\nContent-Le");
            conn.close();
        });
        Fetch first(peer.url("/1")), second(peer.url("/2"));
        first.task()->get_req()->set_method(c.method);
        second.task()->get_req()->set_method(c.method);
        SeriesWork *series = Workflow::create_series_work(first.task(), nullptr);
        series->push_back(second.task());
        series->start();
        Outcome a = first.wait(), b = second.wait();
        EXPECT_EQ(a.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(b.state, c.state);
        EXPECT_EQ(b.error, c.error);
        if (c.state == WFT_STATE_SUCCESS) {
            EXPECT_EQ(b.body, "/2");
        }
        EXPECT_EQ(peer.connections(), c.connections);
    }
}

TEST(HttpClientTask, KeepAliveHeadersLimitReuse)
{
    struct Case
    {
        const char *request_header;  // Keep-Alive line on the request, "" none
        const char *response_header; // Keep-Alive line on the response, "" none
        int connections;             // for two tasks in one series
        // clang-format off
    } cases[] = {
        // request Keep-Alive   response Keep-Alive    connections
        {"",                    "",                    1},
        {"timeout=5",           "",                    1},
        {"timeout=0",           "",                    2},
        {"",                    "timeout=0, max=5",    2},
        {"",                    "timeout=30",          1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.request_header + "] [" + c.response_header + "]");
        std::string extra =
            c.response_header[0] ? std::string("Keep-Alive: ") + c.response_header + "\r\n" : "";
        TestPeer peer([extra](const Request& req, Connection& conn) {
            conn.send(TestPeer::response(200, req.uri, extra));
        });
        Fetch first(peer.url("/1")), second(peer.url("/2"));
        if (c.request_header[0])
            first.task()->get_req()->add_header_pair("Keep-Alive", c.request_header);
        SeriesWork *series = Workflow::create_series_work(first.task(), nullptr);
        series->push_back(second.task());
        series->start();
        EXPECT_EQ(first.wait().state, WFT_STATE_SUCCESS);
        EXPECT_EQ(second.wait().state, WFT_STATE_SUCCESS);
        EXPECT_EQ(peer.connections(), c.connections);
    }
}

TEST(HttpClientTask, MovesLargeBodiesBothWays)
{
    TempCa ca;
    TempCa::Leaf leaf;
    ASSERT_TRUE(ca.issue("localhost", "IP:127.0.0.1", leaf));
    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(ca.cert.c_str(), nullptr));
    // Far beyond socket buffers and TLS records, in both directions.
    std::string upload(3 << 20, 'u'), download(2 << 20, 'd');
    for (size_t i = 0; i < upload.size(); i += 4093)
        upload[i] = char('a' + i % 26);
    for (size_t i = 0; i < download.size(); i += 4091)
        download[i] = char('A' + i % 26);
    auto script = [&](const Request& req, Connection& conn) {
        conn.send(TestPeer::response(200, req.body == upload ? download : "mismatch"));
    };
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        TestPeer peer(script, tls ? leaf.cert : "", tls ? leaf.key : "");
        Fetch fetch(peer.url("/up"));
        fetch.task()->get_req()->set_method("POST");
        fetch.task()->get_req()->append_output_body_nocopy(upload.data(), upload.size());
        Outcome o = fetch.run(30000);
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        EXPECT_TRUE(o.body == download) << "body of " << o.body.size() << " bytes";
    }
}

TEST(HttpClientTask, ReportsMalformedResponse)
{
    struct Case
    {
        const char *name;
        const char *reply;
        // clang-format off
    } cases[] = {
        // name                 bytes sent by the peer
        {"no status line",      "garbage\r\n\r\n"},
        {"bad header",          "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n"},
        {"two lengths",         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"bad chunk",           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = c.reply;
        TestPeer peer([reply](const Request&, Connection& conn) { conn.send(reply); });
        Outcome o = Fetch(peer.url("/")).run();
        EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(o.error, EBADMSG);
    }
}

TEST(HttpClientTask, MovedInRequestGetsTargetHost)
{
    TestPeer peer([](const Request& req, Connection& conn) {
        conn.send(TestPeer::response(200, req.method + " " + req.uri + " " + req.body));
    });
    // A request as a server would have received it from its client.
    const std::string wire =
        "POST /orig?q=client HTTP/1.1\r\nHost: client.example:8080\r\nX-Client: 7\r\n"
        "Content-Length: 5\r\nCookie: a=b\r\n\r\nhello";
    protocol::HttpRequest received;
    size_t size = wire.size();
    ASSERT_EQ(received.append(wire.data(), &size), 1);

    Fetch fetch(peer.url("/api?x=1"), 0, 0);
    received.set_request_uri("/api?x=1");
    const void *body;
    size_t body_size;
    ASSERT_TRUE(received.get_parsed_body(&body, &body_size));
    received.append_output_body_nocopy(body, body_size);
    *fetch.task()->get_req() = std::move(received);
    Outcome o = fetch.run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.body, "POST /api?x=1 hello");

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Request& r = reqs[0];
    EXPECT_EQ(r.values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(r.header("X-Client"), "7");
    EXPECT_EQ(r.header("Cookie"), "a=b");
    EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{"5"});
    EXPECT_EQ(r.values("Connection"), std::vector<std::string>{"Keep-Alive"});
    EXPECT_EQ(r.version, "HTTP/1.1");
    // Header order as received, the replaced Host in its place.
    ASSERT_GE(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0].first, "Host");
    EXPECT_EQ(r.headers[1].first, "X-Client");
}

TEST(HttpClientTask, HeadResponseHasNoBody)
{
    TestPeer peer([](const Request& req, Connection& conn) {
        if (req.method == "HEAD")
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        else
            conn.send(TestPeer::response(200, "after head"));
    });
    Fetch head(peer.url("/")), get(peer.url("/"));
    head.task()->get_req()->set_method("HEAD");
    SeriesWork *series = Workflow::create_series_work(head.task(), nullptr);
    series->push_back(get.task());
    series->start();
    Outcome h = head.wait(), g = get.wait();
    EXPECT_EQ(h.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(h.header("Content-Length"), "100");
    EXPECT_TRUE(h.has_body);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(g.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(g.body, "after head");
    EXPECT_EQ(peer.connections(), 1);
}

TEST(HttpClientTask, RunsInSeriesAndContinuesIt)
{
    TestPeer peer(echo_uri);
    std::promise<std::vector<std::string>> done;
    auto *order = new std::vector<std::string>;
    std::string pushed_url = peer.url("/pushed");
    http_callback_t on_task;
    on_task = [order, pushed_url, &on_task](WFHttpTask *task) {
        const void *body;
        size_t size;
        std::string text = task->get_resp()->get_parsed_body(&body, &size)
                               ? std::string(static_cast<const char *>(body), size)
                               : "error " + std::to_string(task->get_error());
        order->push_back(text);
        // A task pushed to the front from a callback runs next.
        if (text == "/1") {
            series_of(task)->push_front(WFTaskFactory::create_http_task(pushed_url, 0, 0, on_task));
            series_of(task)->push_front(
                WFTaskFactory::create_http_task("http://127.0.0.1:0/", 0, 0, on_task));
        }
    };
    WFHttpTask *t1 = WFTaskFactory::create_http_task(peer.url("/1"), 0, 0, on_task);
    WFHttpTask *t2 = WFTaskFactory::create_http_task(peer.url("/2"), 0, 0, on_task);
    SeriesWork *series = Workflow::create_series_work(t1, [order, &done](const SeriesWork *) {
        done.set_value(*order);
        delete order;
    });
    series->push_back(t2);
    series->start();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A failed task does not stop its series.
    EXPECT_EQ(future.get(),
              (std::vector<std::string>{"/1", "error " + std::to_string(WFT_ERR_URI_PORT_INVALID),
                                        "/pushed", "/2"}));
}

TEST(HttpClientTask, RequestWithFileRegionFailsWithoutSending)
{
    TestPeer peer(echo_uri);
    morvel_test::TempDir dir;
    const std::string path = dir.write("body", "abcd");
    ASSERT_FALSE(path.empty());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    Fetch fetch(peer.url("/upload"));
    fetch.task()->get_req()->set_method("POST");
    ASSERT_TRUE(fetch.task()->get_req()->append_output_body_file(fd, 0, 4));
    Outcome o = fetch.run();
    close(fd);
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, EINVAL);
    EXPECT_TRUE(peer.requests().empty());
}
