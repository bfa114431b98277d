// TestClient and a socket client get the same bytes from one server: every
// case is sent both ways, in memory through the TestClient and over a real
// TCP connection to the same started server, and the two byte streams are
// compared whole (Date values, the only lines that may differ, masked).
// The proxy cases forward to a Python http.server that the test starts on
// loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "base/Json.h"
#include "core/Aspect.h"
#include "core/HttpCookie.h"
#include "core/HttpServer.h"
#include "core/TestClient.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::TestClient;
using morvel::TestRequest;

namespace
{

using Clock = std::chrono::steady_clock;

// Adds "X-Aspect: seen" before the handler of every routed request.
class MarkAspect : public morvel::Aspect
{
public:
    bool before(const HttpReq* req, HttpResp* resp) override
    {
        if (req->current_path() == "/aspect")
            resp->add_header("X-Aspect", "seen");
        return true;
    }
};

std::string pattern(size_t size)
{
    std::string data;
    data.reserve(size);
    for (size_t i = 0; i < size; ++i)
        data += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return data;
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// python3 -m http.server on 127.0.0.1, port chosen by the system, serving
// dir; stopped with the object.
class PythonUpstream
{
public:
    explicit PythonUpstream(const std::string& dir)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0)
        {
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(MORVEL_PYTHON, MORVEL_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                  "--directory", dir.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // "Serving HTTP on 127.0.0.1 port 45678 (http://127.0.0.1:45678/) ..."
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::smatch m;
        std::regex re("port ([0-9]+)");
        while (Clock::now() < deadline && !std::regex_search(text, m, re))
        {
            struct pollfd pfd = {out[0], POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (std::regex_search(text, m, re))
            port_ = static_cast<unsigned short>(std::stoi(m[1]));
    }
    ~PythonUpstream()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    unsigned short port() const { return port_; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// The bytes a socket client of 127.0.0.1:port reads after sending input:
// until want bytes have come, the server closes, or 10 s pass.
std::string over_socket(unsigned short port, const std::string& input, size_t want)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0)
    {
        close(fd);
        return "<connect failed>";
    }
    size_t sent = 0;
    while (sent < input.size())
    {
        ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // a server that answers early and closes
        sent += static_cast<size_t>(n);
    }
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.size() < want)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

std::string mask_dates(const std::string& bytes)
{
    static const std::regex date("\r\nDate: [^\r]*");
    return std::regex_replace(bytes, date, "\r\nDate: <masked>");
}

struct Case
{
    const char* name;
    std::string input;
    int status;  // of the first final reply
};

class TestClientParity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static bool aspect_added = false;
        if (!aspect_added)
        {
            morvel::GlobalAspect::get_instance()->aspect_list.push_back(new MarkAspect);
            aspect_added = true;
        }
        write_file(dir_.path() + "/small.txt", "small file\n");
        write_file(dir_.path() + "/big.bin", pattern(200 * 1024));
        mkdir((dir_.path() + "/www").c_str(), 0755);
        write_file(dir_.path() + "/www/index.html", "<p>static</p>\n");
        write_file(dir_.path() + "/www/page.txt", pattern(3000));
        routes();
        server_.request_size_limit(256 * 1024);
        ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        ASSERT_EQ(server_.get_listen_addr(reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }

    void TearDown() override { server_.stop(); }

    void routes()
    {
        const std::string dir = dir_.path();
        server_.GET("/", [](const HttpReq* req, HttpResp* resp) {
            static const std::string kDefault = "undefined";
            resp->String("Hello " + req->default_query("name", kDefault) + " !");
        });
        server_.GET("/users/{id}/posts/{post}", [](const HttpReq* req, HttpResp* resp) {
            resp->String("user " + req->param("id") + " post " + req->param("post"));
        });
        server_.GET("/assets/*", [](const HttpReq* req, HttpResp* resp) {
            resp->String("asset " + req->match_path());
        });
        server_.POST("/only-post", [](const HttpReq*, HttpResp* resp) { resp->String("posted"); });
        server_.GET("/aspect", [](const HttpReq*, HttpResp* resp) { resp->String("aspect"); });
        server_.GET("/compute", 1, [](const HttpReq* req, HttpResp* resp) {
            long n = atol(req->query("n").c_str());
            long sum = 0;
            for (long i = 1; i <= n; ++i)
                sum += i;
            resp->String(std::to_string(sum));
        });
        server_.POST("/json", [](const HttpReq* req, HttpResp* resp) {
            nlohmann::json value = req->json<nlohmann::json>();
            value["seen"] = true;
            resp->Json(value);
        });
        server_.POST("/form", [](const HttpReq* req, HttpResp* resp) {
            std::string text;
            for (const auto& kv : req->form_kv())
                text += kv.first + "=" + kv.second + ";";
            resp->String(text);
        });
        server_.POST("/multipart", [](const HttpReq* req, HttpResp* resp) {
            std::string text;
            for (const auto& kv : req->form())
                text += kv.first + ":" + kv.second.first + ":" + kv.second.second + ";";
            resp->String(text);
        });
        server_.POST("/echo",
                     [](const HttpReq* req, HttpResp* resp) { resp->String(req->body()); });
        server_.GET("/gzip", [](const HttpReq*, HttpResp* resp) {
            resp->set_compress(morvel::Compress::GZIP);
            resp->String(pattern(5000));
        });
        server_.GET("/cookies", [](const HttpReq* req, HttpResp* resp) {
            resp->add_cookie(morvel::HttpCookie("seen", req->cookie("visit")).set_path("/"));
            resp->add_cookie(morvel::HttpCookie("flag", "1").set_max_age(60).set_http_only(true));
            resp->String("cookies");
        });
        server_.GET("/file",
                    [dir](const HttpReq*, HttpResp* resp) { resp->File(dir + "/small.txt"); });
        server_.GET("/file-range", [dir](const HttpReq*, HttpResp* resp) {
            resp->File(dir + "/big.bin", 1000, 60000);
        });
        server_.GET("/file-missing",
                    [dir](const HttpReq*, HttpResp* resp) { resp->File(dir + "/none.txt"); });
        server_.Static("/static", (dir + "/www").c_str());
        server_.GET("/timer", [](const HttpReq*, HttpResp* resp) {
            resp->Timer(2000, [resp] { resp->String("after the timer"); });
        });
        server_.GET("/proxy/*", [this](const HttpReq* req, HttpResp* resp) {
            resp->Http("http://127.0.0.1:" + std::to_string(upstream_.port()) + "/" +
                       req->match_path());
        });
        server_.HEAD("/head", [](const HttpReq*, HttpResp* resp) { resp->String("not sent"); });
        server_.GET("/error", [](const HttpReq*, HttpResp* resp) {
            resp->set_status(418);
            resp->add_header("X-Multi", "one");
            resp->String("teapot");
        });
    }

    std::string get(const std::string& target, const std::string& extra = "")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: example.test\r\n" + extra + "\r\n";
    }

    morvel_test::TempDir dir_;
    PythonUpstream upstream_{dir_.path()};
    morvel::HttpServer server_;
    unsigned short port_ = 0;
};

TEST_F(TestClientParity, EveryCaseGetsTheSameBytesInMemoryAndOverASocket)
{
    ASSERT_NE(upstream_.port(), 0) << "python3 -m http.server did not start";
    const std::string big_body = pattern(300 * 1024);
    const Case cases[] = {
        {"route", get("/?name=Ann"), 200},
        {"parameters", get("/users/7/posts/abc"), 200},
        {"wildcard", get("/assets/css/site.css"), 200},
        {"not found", get("/nowhere"), 404},
        {"wrong method", get("/only-post"), 405},
        {"aspect", get("/aspect"), 200},
        {"compute queue", get("/compute?n=1000"), 200},
        {"json body", TestRequest("POST", "/json").json(nlohmann::json{{"a", 1}}).wire(), 200},
        {"form body", TestRequest("POST", "/form").form({{"b", "two words"}, {"a", "x&y"}}).wire(),
         200},
        {"multipart body",
         TestRequest("POST", "/multipart")
             .multipart({{"field", "v", "", ""}, {"up", "file bytes", "f.txt", "text/plain"}})
             .wire(),
         200},
        {"gzip request", TestRequest("POST", "/echo").body(pattern(4000)).gzip().wire(), 200},
        {"chunked request", TestRequest("POST", "/echo").body(pattern(100)).chunked(30).wire(),
         200},
        {"gzip reply", get("/gzip"), 200},
        {"cookies", TestRequest("GET", "/cookies").cookie("visit", "3").wire(), 200},
        {"file", get("/file"), 200},
        {"file range", get("/file-range"), 200},
        {"missing file", get("/file-missing"), 404},
        {"static", get("/static/index.html"), 200},
        {"static range", get("/static/page.txt", "Range: bytes=100-199\r\n"), 206},
        {"static traversal", get("/static/../small.txt"), 404},
        {"timer", get("/timer"), 200},
        {"proxy", get("/proxy/small.txt"), 200},
        {"proxy miss", get("/proxy/none.txt"), 404},
        {"head", "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"status and headers", get("/error"), 418},
        {"HTTP/1.0", "GET /?name=old HTTP/1.0\r\nHost: x\r\n\r\n", 200},
        {"pipelined", get("/?name=one") + get("/users/1/posts/2") + get("/nowhere"), 200},
        {"100-continue",
         TestRequest("POST", "/echo").header("Expect", "100-continue").body("continued").wire(),
         200},
        {"oversized body", TestRequest("POST", "/echo").body(big_body).wire(), 413},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"no Host from the builder", TestRequest("POST", "/echo").host("").body("abc").wire(), 400},
        {"no Host, body never sent", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
        {"no Host, 100-continue",
         "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 400},
        {"two identical Host lines", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
        {"bad Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"malformed", "THIS IS NOT HTTP\r\n\r\n", 400},
        {"two lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         400},
    };

    TestClient client(server_);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        morvel::TestResponse memory = client.send_raw(c.input);
        EXPECT_TRUE(memory.complete()) << memory.error;
        EXPECT_EQ(memory.status, c.status);
        std::string wire = over_socket(port_, c.input, memory.raw.size());
        EXPECT_EQ(mask_dates(memory.raw), mask_dates(wire));
    }
}

}  // namespace
