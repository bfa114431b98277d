// HttpResp::Http through the real server task (TestClient) and the
// engine's HTTP client against a scripted upstream on 127.0.0.1
// (TestPeer): what goes upstream, what comes back to the client byte for
// byte, the framing of relayed replies, failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProcRunner.h"
#include "TestPeer.h"
#include "base/ErrorCode.h"
#include "core/HttpMsg.h"
#include "core/detail/HttpProxy.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel_test::ProcRunner;
using morvel_test::Reply;

namespace
{

using Handler = std::function<void(HttpServerTask*)>;

Reply run(const std::string& raw, const Handler& handler)
{
    ProcRunner runner([&handler](HttpServerTask* task) { handler(task); });
    return runner.run(raw);
}

// An upstream that answers every request with reply, then closes (or, with
// reset, waits a moment so the bytes are read and resets).
TestPeer::Script answer(const std::string& reply, bool reset = false)
{
    return [reply, reset](const TestPeer::Request&, TestPeer::Connection& c) {
        c.send(reply);
        if (reset)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            c.reset();
        }
        else
            c.close();
    };
}

// A port nothing listens on: bound once, then released.
unsigned short closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string errmsg(const Reply& r)
{
    if (!nlohmann::json::accept(r.body))
        return "<not json: " + r.body + ">";
    return nlohmann::json::parse(r.body).value("errmsg", "<no errmsg>");
}

const char kPost[] = "POST /in?client=1 HTTP/1.1\r\n"
                     "Host: client.example\r\n"
                     "Connection: keep-alive, X-Hop\r\n"
                     "X-Hop: for this hop only\r\n"
                     "Keep-Alive: timeout=5\r\n"
                     "Proxy-Connection: keep-alive\r\n"
                     "TE: trailers\r\n"
                     "Trailer: X-T\r\n"
                     "Upgrade: websocket\r\n"
                     "X-Keep: 1\r\n"
                     "Content-Type: text/x-client\r\n"
                     "X-Keep: 2\r\n"
                     "Content-Length: 5\r\n"
                     "\r\n"
                     "hello";

}  // namespace

TEST(HttpProxy, UrlWithoutUserinfo)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://alice:s3cret@h:8080/x?y=1#f", "http://h:8080/x?y=1#f"},
        {"http://alice@h/", "http://h/"},
        {"HTTPS://a:b@h", "HTTPS://h"},
        {"http://a:b@h?q=1", "http://h?q=1"},
        {"http://:@h/p", "http://h/p"},
        {"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
        {"http://h?mail=a@b", "http://h?mail=a@b"},
        {"http://h", "http://h"},
        {"http://", "http://"},
        {"no scheme@all", "no scheme@all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvel::detail::url_without_userinfo(c.first), c.second) << c.first;
}

TEST(HttpProxy, ForwardsMethodHeadersAndBodyWithoutHopByHopHeaders)
{
    TestPeer peer(answer(TestPeer::response(200, "up")));
    std::string target = "127.0.0.1:" + std::to_string(peer.port()) + "/api?x=1#frag";
    Reply r = run(kPost, [&](HttpServerTask* t) { t->get_resp()->Http(target); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 Status");
    EXPECT_EQ(r.body, "up");

    ASSERT_TRUE(peer.wait_requests(1, 5000));
    TestPeer::Request got = peer.requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.uri, "/api?x=1");
    EXPECT_EQ(got.version, "HTTP/1.1");
    EXPECT_EQ(got.values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
    // The engine's own, for the upstream connection; the client's is gone.
    EXPECT_EQ(got.values("Connection"), std::vector<std::string>{"Keep-Alive"});
    for (const char* hop : {"X-Hop", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"})
        EXPECT_TRUE(got.values(hop).empty()) << hop;
    EXPECT_EQ(got.values("X-Keep"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(got.values("Content-Type"), std::vector<std::string>{"text/x-client"});
    EXPECT_EQ(got.values("Content-Length"), std::vector<std::string>{"5"});
    EXPECT_EQ(got.body, "hello");
}

TEST(HttpProxy, ChunkedRequestBodyGoesUpAsReceived)
{
    TestPeer peer(answer(TestPeer::response(200, "")));
    // (The peer reads no trailer fields.)
    const std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    std::string raw =
        "PUT / HTTP/1.1\r\nHost: c\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n" + body;
    Reply r = run(raw, [&](HttpServerTask* t) { t->get_resp()->Http(peer.url("/up")); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 Status");
    ASSERT_TRUE(peer.wait_requests(1, 5000));
    TestPeer::Request got = peer.requests().at(0);
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
    EXPECT_TRUE(got.values("Content-Length").empty());
    EXPECT_TRUE(got.values("Trailer").empty());
    EXPECT_EQ(got.body, body);
}

TEST(HttpProxy, UrlCredentialsReplaceTheClientsAuthorization)
{
    TestPeer peer(answer(TestPeer::response(200, "")));
    std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/";
    run(morvel_test::get("/", "Authorization: Bearer client-token\r\n"),
        [&](HttpServerTask* t) { t->get_resp()->Http(url); });
    ASSERT_TRUE(peer.wait_requests(1, 5000));
    EXPECT_EQ(peer.requests().at(0).values("Authorization"),
              std::vector<std::string>{"Basic YWxpY2U6czNjcmV0"});

    // Without credentials in the URL the client's goes up.
    TestPeer plain(answer(TestPeer::response(200, "")));
    run(morvel_test::get("/", "Authorization: Bearer client-token\r\n"),
        [&](HttpServerTask* t) { t->get_resp()->Http(plain.url("/")); });
    ASSERT_TRUE(plain.wait_requests(1, 5000));
    EXPECT_EQ(plain.requests().at(0).values("Authorization"),
              std::vector<std::string>{"Bearer client-token"});
}

TEST(HttpProxy, RelayedReplyCarriesEachHeaderOnce)
{
    TestPeer peer(answer("HTTP/1.1 201 Made Here\r\n"
                         "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
                         "Content-Type: application/x-up\r\n"
                         "Server: upstream\r\n"
                         "Connection: close, X-Up-Hop\r\n"
                         "X-Up-Hop: 1\r\n"
                         "Keep-Alive: timeout=3\r\n"
                         "Upgrade: h2c\r\n"
                         "Set-Cookie: a=1\r\n"
                         "Set-Cookie: b=2\r\n"
                         "Content-Length: 3\r\n"
                         "\r\n"
                         "abc"));
    Reply r = run(morvel_test::get("/"), [&](HttpServerTask* t) {
        HttpResp* resp = t->get_resp();
        resp->headers["X-Handler"] = "lost";
        resp->add_cookie(morvel::HttpCookie("lost", "1"));
        resp->Http(peer.url("/"));
    });
    EXPECT_EQ(r.status_line, "HTTP/1.1 201 Made Here");
    EXPECT_EQ(r.header("Date"), "Mon, 01 Jan 2001 00:00:00 GMT");
    EXPECT_EQ(r.header("Content-Type"), "application/x-up");
    EXPECT_EQ(r.header("Server"), "upstream");
    EXPECT_EQ(r.header("Content-Length"), "3");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.header("Via"), "1.1 morvel");
    for (const char* name :
         {"Date", "Content-Type", "Content-Length", "Connection", "Server", "Via"})
        EXPECT_EQ(r.count(name), 1) << name;
    EXPECT_EQ(r.count("Set-Cookie"), 2);
    for (const char* gone : {"X-Up-Hop", "Keep-Alive", "Upgrade", "X-Handler"})
        EXPECT_EQ(r.count(gone), 0) << gone;
    EXPECT_EQ(r.body, "abc");
    // The upstream's "close" is about its own connection, not the client's.
    EXPECT_EQ(r.keep_alive_ms, 60000);
    EXPECT_EQ(r.headers.size(), 8u) << r.wire;
}

// What the client gets for what upstream sent: the body and the framing
// lines, which always agree with it: a Content-Length is kept, to every
// client. In memory (TestClient: no reply stream) the relayed body is
// whole, framed as the server's stream frames a body of one piece
// (proxy_e2e streams larger ones).
TEST(HttpProxy, RelayedFramingTable)
{
    struct Case
    {
        const char* name;
        std::string client;    // request from the client
        std::string upstream;  // bytes upstream sends, then closes
        std::string status_line;
        std::string body;
        std::string content_length;  // "<absent>" when none
        std::string transfer_encoding;
        std::string content_type;
    };
    const std::string get = morvel_test::get("/");
    const std::string head = "HEAD / HTTP/1.1\r\nHost: c\r\n\r\n";
    const std::string get10 = "GET / HTTP/1.0\r\nHost: c\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string none = "<absent>";
    const Case cases[] = {
        {"length", get, "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 200 OK", "body", "4", none, "a/b"},
        {"length to HTTP/1.0", get10, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 200 OK", "body", "4", none, none},
        {"chunked, framed anew", get, chunked, "HTTP/1.1 200 OK", "7\r\nabcdefg\r\n0\r\n\r\n", none,
         "chunked", none},
        {"chunked to HTTP/1.0", get10, chunked, "HTTP/1.1 200 OK", "abcdefg", "7", none, none},
        {"until close, from HTTP/1.0", get,
         "HTTP/1.0 200 OK\r\nContent-Type: t/u\r\n\r\nto the end", "HTTP/1.1 200 OK",
         "a\r\nto the end\r\n0\r\n\r\n", none, "chunked", "t/u"},
        {"other coding, until close", get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz",
         "HTTP/1.1 200 OK", "3\r\nzzz\r\n0\r\n\r\n", none, "gzip, chunked", none},
        {"204 drops its length", get, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 204 No Content", "", none, none, none},
        {"304 keeps the length it describes", get,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\nETag: \"e\"\r\n\r\n",
         "HTTP/1.1 304 Not Modified", "", "1234", none, none},
        {"HEAD keeps the length it describes", head,
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: x/y\r\n\r\n", "HTTP/1.1 200 OK",
         "", "5000", none, "x/y"},
        {"no reason phrase", get, "HTTP/1.1 299 \r\nContent-Length: 1\r\n\r\nz", "HTTP/1.1 299 ",
         "z", "1", none, none},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPeer peer(answer(c.upstream));
        Reply r = run(c.client, [&](HttpServerTask* t) { t->get_resp()->Http(peer.url("/")); });
        EXPECT_EQ(r.status_line, c.status_line) << r.wire;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Length"), c.content_length);
        EXPECT_EQ(r.header("Transfer-Encoding"), c.transfer_encoding);
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_LE(r.count("Content-Length") + r.count("Transfer-Encoding"), 1);
        EXPECT_EQ(r.count("Date"), 1);
        EXPECT_EQ(r.count("Connection"), 1);
        EXPECT_EQ(r.count("Trailer"), 0);
    }
}

TEST(HttpProxy, ClientsThatCloseGetConnectionClose)
{
    const std::string clients[] = {
        "GET / HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\nHost: c\r\n\r\n",
    };
    for (const std::string& client : clients)
    {
        TestPeer peer(answer("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n"
                             "\r\nx"));
        Reply r = run(client, [&](HttpServerTask* t) { t->get_resp()->Http(peer.url("/")); });
        EXPECT_EQ(r.header("Connection"), "close") << client;
        EXPECT_EQ(r.count("Connection"), 1) << client;
        EXPECT_EQ(r.keep_alive_ms, 0) << client;
        // Upstream's length, to either client.
        EXPECT_EQ(r.header("Content-Length"), "1") << client;
        EXPECT_EQ(r.body, "x") << client;
        // Upstream's connection is kept all the same.
        ASSERT_TRUE(peer.wait_requests(1, 5000));
        EXPECT_EQ(peer.requests().at(0).values("Connection"),
                  std::vector<std::string>{"Keep-Alive"});
    }
}

TEST(HttpProxy, FetchFailuresKeepTheHandlersHeaders)
{
    unsigned short port = closed_port();
    TestPeer reset_early([](const TestPeer::Request&, TestPeer::Connection& c) { c.reset(); });
    TestPeer too_big(answer(TestPeer::response(200, std::string(5000, 'b'))));
    // Cut short: never relayed as if whole, however much arrived.
    TestPeer cut_length(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
    TestPeer cut_chunks(answer(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\npart", true));
    struct Case
    {
        const char* name;
        std::string url;
        size_t size_limit;
        std::string message;
    };
    const Case cases[] = {
        {"refused", "http://u:pw@127.0.0.1:" + std::to_string(port) + "/x?q=1",
         HttpResp::kProxySizeLimit,
         "http://127.0.0.1:" + std::to_string(port) +
             "/x?q=1 : Fetch failed. state = 1, error = 111 connection refused"},
        {"reset before any reply", reset_early.url("/"), HttpResp::kProxySizeLimit,
         reset_early.url("/") +
             " : Fetch failed. state = 1, error = 104 the peer reset the connection before the "
             "response"},
        {"over the size limit", too_big.url("/"), 1000,
         too_big.url("/") + " : Fetch failed. state = 1, error = 90 reply too large (over 1000 "
                            "bytes)"},
        {"length body cut by a close", cut_length.url("/"), HttpResp::kProxySizeLimit,
         cut_length.url("/") +
             " : Fetch failed. state = 1, error = 104 truncated response: the peer closed the "
             "connection inside its body"},
        {"chunked body cut by a reset", cut_chunks.url("/"), HttpResp::kProxySizeLimit,
         cut_chunks.url("/") +
             " : Fetch failed. state = 1, error = 104 truncated response: the peer reset the "
             "connection inside its body"},
        {"scheme of no default port", "hTTp://127.0.0.1/", HttpResp::kProxySizeLimit,
         "hTTp://127.0.0.1/ : Fetch failed. state = 67, error = 1002 bad URL (URI Scheme "
         "Invalid)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reply r = run(morvel_test::get("/"), [&](HttpServerTask* t) {
            HttpResp* resp = t->get_resp();
            resp->headers["X-Handler"] = "kept";
            resp->add_cookie(morvel::HttpCookie("kept", "1"));
            resp->Http(c.url, 0, c.size_limit);
        });
        EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(errmsg(r), "Http Proxy Error : " + c.message);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("X-Handler"), "kept");
        EXPECT_EQ(r.header("Set-Cookie"), "kept=1");
        EXPECT_EQ(r.body.find("pw"), std::string::npos);
        EXPECT_EQ(r.count("Date"), 1);
    }
}

TEST(HttpProxy, UrlThatDoesNotParseIs400)
{
    Reply r = run(morvel_test::get("/"), [](HttpServerTask* t) {
        t->get_resp()->headers["X-Handler"] = "kept";
        t->get_resp()->Http("http://bad host/");
    });
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("X-Handler"), "kept");
}

// Tasks after the fetch see the request again, rewritten URI included,
// and what they put in the header map replaces the relayed lines.
TEST(HttpProxy, LaterTasksSeeTheRequestAndMayChangeTheHeaders)
{
    TestPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Type: up/type\r\nX-Up: 1\r\n"
                         "Content-Length: 2\r\n\r\nup"));
    auto seen = std::make_shared<std::string>();
    Reply r = run(kPost, [&](HttpServerTask* t) {
        HttpResp* resp = t->get_resp();
        const HttpReq* req = t->get_req();
        resp->Http(peer.url("/api?x=1"));
        resp->add_task(WFTaskFactory::create_go_task("proxy_test", [seen, req, resp] {
            *seen = std::string(req->get_method()) + " " + req->get_request_uri() + " " +
                    req->header("X-Keep") + " " + req->header("Host") + " " + req->body();
            resp->headers["Content-Type"] = "later/type";
            resp->headers["X-Later"] = "yes";
        }));
    });
    EXPECT_EQ(*seen, "POST /api?x=1 1 client.example hello");
    EXPECT_EQ(r.header("Content-Type"), "later/type");
    EXPECT_EQ(r.count("Content-Type"), 1);
    EXPECT_EQ(r.header("X-Later"), "yes");
    EXPECT_EQ(r.header("X-Up"), "1");
    EXPECT_EQ(r.body, "up");
}

TEST(HttpProxy, LargeBodiesBothWays)
{
    std::string up(3 << 20, '\0');
    std::string down(5 << 20, '\0');
    for (size_t i = 0; i < up.size(); ++i)
        up[i] = static_cast<char>(i * 7 + (i >> 13));
    for (size_t i = 0; i < down.size(); ++i)
        down[i] = static_cast<char>(i * 13 + (i >> 11));
    TestPeer peer(answer(TestPeer::response(200, down)));
    std::string raw = "POST / HTTP/1.1\r\nHost: c\r\nContent-Length: " + std::to_string(up.size()) +
                      "\r\n\r\n" + up;
    Reply r = run(raw, [&](HttpServerTask* t) { t->get_resp()->Http(peer.url("/")); });
    ASSERT_TRUE(peer.wait_requests(1, 5000));
    EXPECT_TRUE(peer.requests().at(0).body == up);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(down.size()));
    EXPECT_TRUE(r.body == down);
}

// The relayed replies' finalisation leaves every other reply as it was:
// the defaults, the map's entries in its order, then the engine's length
// and Connection.
TEST(HttpProxy, OrdinaryRepliesAreFinalisedAsBefore)
{
    struct Case
    {
        const char* name;
        std::function<void(HttpResp*)> answer;
        std::vector<std::string> lines;  // "Name: value", Date's value left out
    };
    const Case cases[] = {
        {"text",
         [](HttpResp* r) { r->String("hi"); },
         {"Content-Type: text/plain", "Date", "Content-Length: 2", "Connection: Keep-Alive"}},
        {"map entries",
         [](HttpResp* r) {
             r->headers["X-A"] = "1";
             r->headers["content-type"] = "a/b";
             r->String("xyz");
         },
         {"content-type: a/b", "Date", "X-A: 1", "Content-Length: 3", "Connection: Keep-Alive"}},
        {"error",
         [](HttpResp* r) { r->Error(morvel::StatusNotFound); },
         {"Content-Type: application/json", "Date", "Content-Length: 26",
          "Connection: Keep-Alive"}},
    };
    for (const Case& c : cases)
    {
        Reply r = run(morvel_test::get("/"), [&](HttpServerTask* t) { c.answer(t->get_resp()); });
        std::vector<std::string> lines;
        for (const auto& h : r.headers)
            lines.push_back(h.first == "Date" ? "Date" : h.first + ": " + h.second);
        EXPECT_EQ(lines, c.lines) << c.name << "\n" << r.wire;
    }
}
