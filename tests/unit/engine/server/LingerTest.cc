#include "workflow/WFHttpServer.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServerTestUtil.h"
#include "TempDir.h"

using morvel_test::TempDir;
using namespace server_test;

// A request refused while its body is still coming: the client reads the
// 413 rather than a reset (curl shows it), and the server discards what
// follows only within linger_bytes and linger_timeout.

namespace
{

const char TOO_LARGE[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Every request's body limited to 1000 bytes, as a route's limit would.
class LimitedServer : public WFHttpServer
{
public:
    explicit LimitedServer(const struct WFServerParams *params) :
        WFHttpServer(params, [](WFHttpTask *task) { task->get_resp()->append_output_body("ok"); })
    {
    }
    ~LimitedServer() override { stop(); }

protected:
    CommSession *new_session(long long seq, CommConnection *conn) override
    {
        CommSession *session = WFHttpServer::new_session(seq, conn);
        static_cast<WFHttpTask *>(session)->get_req()->set_body_limit(1000);
        return session;
    }
};

bool have_curl()
{
    return run_command("command -v curl >/dev/null 2>&1", nullptr) == 0;
}

// Sends step bytes every interval_ms until a send fails (the server has
// closed: a reset) or timeout_ms passes; returns the milliseconds that
// took, or -1 on the timeout. *sent: the bytes sent.
long send_until_reset(int fd, size_t step, int interval_ms, int timeout_ms, size_t *sent)
{
    const std::string block(step, 'z');
    auto start = std::chrono::steady_clock::now();
    *sent = 0;
    for (;;) {
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        if (ms > timeout_ms)
            return -1;
        ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            *sent += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return ms;
        if (interval_ms > 0 || n <= 0)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 1));
    }
}

} // namespace

// curl, sending a body over the limit by Content-Length or chunked, with
// and without Expect: 100-continue, shows the 413 (never a 100 Continue
// first, nor a 417) and ends without error. (On loopback curl reads the
// reply even when a close without lingering resets the connection: the
// bounds of the lingering itself are the tests below.)
TEST(Linger, CurlSeesTheRefusalNotAReset)
{
    if (!have_curl())
        GTEST_SKIP() << "curl not installed";
    LimitedServer server(&SERVER_PARAMS_DEFAULT);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_of(server)) + "/up";
    TempDir tmp;
    const std::string file = tmp.write("upload", std::string(512 * 1024, 'u'));
    ASSERT_FALSE(file.empty());

    struct Case
    {
        const char *name;
        const char *headers;
    };
    const Case cases[] = {
        {"content-length", "-H 'Expect:'"},
        {"content-length, expect", "-H 'Expect: 100-continue'"},
        {"chunked", "-H 'Expect:' -H 'Transfer-Encoding: chunked'"},
        {"chunked, expect", "-H 'Expect: 100-continue' -H 'Transfer-Encoding: chunked'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        int status = run_command(std::string("curl -s -S -m 10 -o /dev/null -w '%{http_code}' ") +
                                     c.headers + " --data-binary @" + file + " " + url + " 2>&1",
                                 &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "413");
    }
    // Within the limit the same server answers.
    std::string out;
    ASSERT_EQ(run_command("curl -s -m 10 --data-binary 'small body' " + url, &out), 0);
    EXPECT_EQ(out, "ok");
}

// After the refusal the server reads at most linger_bytes, then closes:
// a client that goes on sending fast meets the reset long before
// linger_timeout.
TEST(Linger, DiscardsAtMostLingerBytes)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.linger_bytes = 64 << 10;
    params.linger_timeout = 20000;
    params.peer_response_timeout = 20000;
    LimitedServer server(&params);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    std::string leftover;
    EXPECT_EQ(read_response(fd, &leftover), TOO_LARGE);
    size_t sent = 0;
    EXPECT_GE(send_until_reset(fd, 64 << 10, 0, 10000, &sent), 0)
        << "no reset after " << sent << " bytes";
    EXPECT_GE(sent, params.linger_bytes);
    close(fd);
}

// A client that trickles on after the refusal is cut off once
// linger_timeout has passed, long before peer_response_timeout.
TEST(Linger, DiscardsForAtMostLingerTimeout)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.linger_timeout = 200;
    params.peer_response_timeout = 20000;
    LimitedServer server(&params);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "2000\r\n" +
                                 std::string(0x2000, 'c')));
    std::string leftover;
    EXPECT_EQ(read_response(fd, &leftover), TOO_LARGE);
    size_t sent = 0;
    EXPECT_GE(send_until_reset(fd, 1, 20, 5000, &sent), 0) << "no reset after " << sent << " bytes";
    close(fd);
}
