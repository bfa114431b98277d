// HttpResp::Redis through the real HTTP server (in this process, on
// 127.0.0.1) and real redis-servers started for the program, talked to
// over raw sockets. The engine's pool cap and timeouts are lowered for the
// whole program before the first task.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RedisServer.h"
#include "base/Json.h"
#include "core/HttpServer.h"
#include "util/CodeUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFRedisTask.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel_test::RedisServer;

namespace
{

using namespace std::string_literals;

constexpr size_t Cap = 16;
constexpr int Timeout = 1000;
constexpr char Password[] = "pw-9f3";

RedisServer* plain;
RedisServer* guarded;
morvel::HttpServer* http;
int http_port;

std::string arg(const HttpReq* req, const char* name)
{
    return morvel::CodeUtil::url_decode(req->query(name));
}

// p1, p2, p3 of the query, as many as are there.
std::vector<std::string> params(const HttpReq* req)
{
    std::vector<std::string> out;
    for (const char* name : {"p1", "p2", "p3"})
    {
        if (!req->has_query(name))
            break;
        out.push_back(arg(req, name));
    }
    return out;
}

// The reply as the third form sees it: its type and bytes.
std::string shown(const protocol::RedisValue& v)
{
    if (v.is_array())
    {
        std::string out = "array";
        for (size_t i = 0; i < v.arr_size(); i++)
            out += " " + shown(v[i]);
        return out;
    }
    if (v.is_int())
        return "integer " + std::to_string(v.int_value());
    if (v.is_nil())
        return "nil";
    return (v.is_error() ? "error " : "string ") + v.string_value();
}

void add_routes(morvel::HttpServer& server)
{
    // The benchmark's shape: one GET, the document as the reply.
    server.GET("/r", [](const HttpReq* req, HttpResp* resp) {
        resp->Redis(plain->url(), "GET", {arg(req, "k")});
    });
    server.GET("/set", [](const HttpReq* req, HttpResp* resp) {
        resp->Redis(plain->url(), "SET", {arg(req, "k"), arg(req, "v")});
    });
    // Any URL and command: the first form.
    server.GET("/cmd", [](const HttpReq* req, HttpResp* resp) {
        std::string url = req->has_query("url") ? arg(req, "url") : plain->url();
        resp->Redis(url, arg(req, "c"), params(req));
    });
    // The second form: the document handed to a function.
    server.GET("/doc", [](const HttpReq* req, HttpResp* resp) {
        resp->Redis(plain->url(), arg(req, "c"), params(req),
                    [resp](morvel::Json* js) { resp->String("doc=" + js->dump()); });
    });
    // The third form: the finished task.
    server.GET("/task", [](const HttpReq* req, HttpResp* resp) {
        resp->Redis(plain->url(), arg(req, "c"), params(req), [resp](WFRedisTask* task) {
            protocol::RedisValue v;
            task->get_resp()->get_result(v);
            resp->String("state=" + std::to_string(task->get_state()) + " " + shown(v));
        });
    });
    // Callbacks that throw: the request fails with a 500, nothing else.
    server.GET("/throw_doc", [](const HttpReq*, HttpResp* resp) {
        resp->String("partial");
        resp->Redis(plain->url(), "PING", {},
                    [](morvel::Json*) { throw std::runtime_error("doc callback"); });
    });
    server.GET("/throw_task", [](const HttpReq*, HttpResp* resp) {
        resp->Redis(plain->url(), "PING", {}, [](WFRedisTask*) { throw 7; });
    });
    server.GET("/hello", [](const HttpReq*, HttpResp* resp) { resp->String("hello"); });
}

class Servers : public ::testing::Environment
{
public:
    void SetUp() override
    {
        struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
        settings.endpoint_params.max_connections = Cap;
        settings.endpoint_params.connect_timeout = Timeout;
        settings.endpoint_params.response_timeout = Timeout;
        WORKFLOW_library_init(&settings);
        plain = new RedisServer;
        guarded = new RedisServer({"--requirepass", Password});
        http = new morvel::HttpServer;
        add_routes(*http);
        // A port of the system's choice, read back from the listener.
        http_port = -1;
        if (http->start("127.0.0.1", 0) == 0)
        {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            if (http->get_listen_addr(reinterpret_cast<sockaddr*>(&addr), &len) == 0)
                http_port = ntohs(addr.sin_port);
            else
                http->stop();
        }
    }
    void TearDown() override
    {
        if (http_port > 0)
            http->stop();
        delete http;
        delete plain;
        delete guarded;
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Servers);

struct Reply
{
    int status = 0;
    std::string content_type;
    std::string body;
};

// One GET on a connection of its own (closed by the server after the
// reply); status 0 when nothing came within 20 s.
Reply get(const std::string& target)
{
    Reply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(http_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    {
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
        {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                raw.append(buf, size_t(n));
        }
    }
    close(fd);
    size_t head_end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos)
        return reply;
    reply.status = atoi(raw.c_str() + 9);
    std::string head = raw.substr(0, head_end);
    size_t ct = head.find("\r\nContent-Type: ");
    if (ct != std::string::npos)
    {
        size_t start = ct + strlen("\r\nContent-Type: ");
        reply.content_type = head.substr(start, head.find("\r\n", start) - start);
    }
    reply.body = raw.substr(head_end + 4);
    return reply;
}

std::string enc(const std::string& s)
{
    return morvel::CodeUtil::url_encode(s);
}

class RedisBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plain->ok() && guarded->ok()) << "redis-server did not start";
        ASSERT_GT(http_port, 0) << "the HTTP server did not start";
        plain->resume();
    }
};

}  // namespace

TEST_F(RedisBridgeTest, SetAndGetGiveTheirDocuments)
{
    struct Case
    {
        std::string target;
        std::string body;
    };
    const Case cases[] = {
        {"/set?k=k1&v=v%201", R"({"status":"success","cmd":"SET","k1":"v 1"})"},
        {"/r?k=k1", R"({"cmd":"GET","k1":"v 1","status":"success"})"},
        {"/r?k=nothing-here", R"({"cmd":"GET","errmsg":"value is not a string value"})"},
        // Other spellings are sent, but not summed up.
        {"/cmd?c=get&p1=k1", "null"},
        {"/cmd?c=set&p1=k2&p2=lower", "null"},
        {"/r?k=k2", R"({"cmd":"GET","k2":"lower","status":"success"})"},
        {"/cmd?c=INCR&p1=k3", "null"},
        // Any error reply gives the one text.
        {"/cmd?c=LPUSH&p1=k1&p2=x", R"({"errmsg":"Error reply. Need a password?\n"})"},
        {"/cmd?c=GET", R"({"errmsg":"Error reply. Need a password?\n"})"},
        {"/cmd?c=AUTH&p1=x", R"({"errmsg":"Task error: 3002"})"},
        {"/doc?c=SET&p1=k4&p2=v4", R"(doc={"status":"success","cmd":"SET","k4":"v4"})"},
        {"/doc?c=PING", "doc=null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        Reply r = get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        if (c.target.compare(0, 4, "/doc") != 0)
        {
            EXPECT_EQ(r.content_type, "application/json");
        }
    }
}

TEST_F(RedisBridgeTest, CallbacksThatThrowFailOnlyTheirRequest)
{
    for (const char* target : {"/throw_doc", "/throw_task"})
    {
        SCOPED_TRACE(target);
        Reply r = get(target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"errmsg":"Internal Server Error"})");
        EXPECT_EQ(get("/hello").body, "hello");
    }
}

TEST_F(RedisBridgeTest, TheTaskFormSeesEveryReplyTypeAndTheBytes)
{
    struct Case
    {
        std::string target;
        std::string body;
    };
    plain->command_text({"DEL", "t:n", "t:l"});
    const Case cases[] = {
        {"/task?c=INCRBY&p1=t:n&p2=5", "state=0 integer 5"},
        {"/task?c=RPUSH&p1=t:l&p2=a&p3=b", "state=0 integer 2"},
        {"/task?c=LRANGE&p1=t:l&p2=0&p3=-1", "state=0 array string a string b"},
        {"/task?c=SET&p1=t:bin&p2=%00x%00%0D%0A", "state=0 string OK"},
        {"/task?c=GET&p1=t:bin", "state=0 string "s + "\0x\0\r\n"s},
        {"/task?c=GET&p1=t:none", "state=0 nil"},
        {"/task?c=HGET&p1=t:l&p2=f",
         "state=0 error WRONGTYPE Operation against a key holding the wrong kind of value"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        Reply r = get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }

    // A 1 MiB value, stored by another client.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = char('a' + i % 26);
    ASSERT_EQ(plain->command_text({"SET", "t:big", big}), "OK");
    EXPECT_EQ(get("/r?k=t:big").body,
              R"({"cmd":"GET","t:big":")" + big + R"(","status":"success"})");
    EXPECT_EQ(get("/task?c=GET&p1=t:big").body, "state=0 string " + big);
}

TEST_F(RedisBridgeTest, PasswordsAndDatabasesComeFromTheUrl)
{
    const std::string pass = ":" + std::string(Password);
    // Bound and never listening: the port stays this test's, and connecting
    // to it is refused.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in closed_addr{};
    closed_addr.sin_family = AF_INET;
    closed_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t closed_len = sizeof closed_addr;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&closed_addr), sizeof closed_addr), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&closed_addr), &closed_len), 0);
    const std::string refused = std::to_string(ntohs(closed_addr.sin_port));
    struct Case
    {
        std::string url;
        std::string command;
        std::vector<std::string> params;
        std::string body;
    };
    const Case cases[] = {
        {guarded->url(), "SET", {"a", "b"}, R"({"errmsg":"Error reply. Need a password?\n"})"},
        {guarded->url(pass), "SET", {"a", "b"}, R"({"status":"success","cmd":"SET","a":"b"})"},
        {guarded->url(pass), "GET", {"a"}, R"({"cmd":"GET","a":"b","status":"success"})"},
        {guarded->url(":wrong-" + std::string(Password)),
         "GET",
         {"a"},
         R"({"errmsg":"Task error: 3001"})"},
        {plain->url("", 3),
         "SET",
         {"d", "three"},
         R"({"status":"success","cmd":"SET","d":"three"})"},
        {plain->url("", 3), "GET", {"d"}, R"({"cmd":"GET","d":"three","status":"success"})"},
        {plain->url("", 0),
         "GET",
         {"d"},
         R"({"cmd":"GET","errmsg":"value is not a string value"})"},
        {"redis://127.0.0.1:" + refused,
         "GET",
         {"d"},
         R"({"errmsg":"system error: Connection refused"})"},
        {"redis://127.0.0.1:0", "GET", {"d"}, R"({"errmsg":"Task error: 1003"})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url + " " + c.command);
        std::string target = "/cmd?url=" + enc(c.url) + "&c=" + c.command;
        for (size_t i = 0; i < c.params.size(); i++)
            target += "&p" + std::to_string(i + 1) + "=" + enc(c.params[i]);
        Reply r = get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
    close(closed);
}

TEST_F(RedisBridgeTest, ARestartedServerAnswersTheNextRequest)
{
    ASSERT_EQ(get("/set?k=rs&v=1").body, R"({"status":"success","cmd":"SET","rs":"1"})");
    ASSERT_TRUE(plain->restart());
    EXPECT_EQ(get("/r?k=rs").body, R"({"cmd":"GET","errmsg":"value is not a string value"})");
    EXPECT_EQ(get("/set?k=rs&v=2").body, R"({"status":"success","cmd":"SET","rs":"2"})");
}

TEST_F(RedisBridgeTest, APausedServerTimesOutWhileOtherRoutesAnswer)
{
    ASSERT_EQ(get("/set?k=p&v=1").status, 200);
    plain->pause();
    Reply slow;
    std::atomic<bool> done{false};
    std::thread waiting([&] {
        slow = get("/r?k=p");
        done = true;
    });
    // The greeting keeps answering meanwhile.
    int answered = 0;
    for (int i = 0; i < 20 && !done; i++)
    {
        if (get("/hello").body == "hello" && !done)
            answered++;
    }
    waiting.join();
    EXPECT_GT(answered, 0);
    plain->resume();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, R"({"errmsg":"system error: Connection timed out"})");
    EXPECT_EQ(get("/r?k=p").body, R"({"cmd":"GET","p":"1","status":"success"})");
}

TEST_F(RedisBridgeTest, ManyClientsShareTheCappedConnections)
{
    ASSERT_EQ(get("/set?k=many&v=yes").status, 200);
    constexpr int Clients = 50;
    constexpr int Each = 20;
    std::atomic<int> good{0};
    std::atomic<int> running{Clients};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; c++)
    {
        clients.emplace_back([&] {
            for (int i = 0; i < Each; i++)
            {
                if (get("/r?k=many").body == R"({"cmd":"GET","many":"yes","status":"success"})")
                    good++;
            }
            running--;
        });
    }
    int most = 0;
    for (int i = 0; i < 20000 && running > 0; i++)
    {
        most = std::max(most, plain->client_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(good.load(), Clients * Each);
    EXPECT_LE(most, int(Cap));
}
