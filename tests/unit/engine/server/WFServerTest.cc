#include "workflow/WFServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestUtil.h"
#include "TempCert.h"
#include "server/detail/ServerConnection.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;
using Clock = std::chrono::steady_clock;

namespace
{

std::atomic<int> processed{0};

// Echoes the request-URI; "/big/N" answers N bytes of 'b' instead;
// "/wait/NAME" first waits for the named conditional to be signalled.
// Counted once the conditional exists.
void echo(WFHttpTask *task)
{
    std::string uri = task->get_req()->get_request_uri();
    protocol::HttpResponse *resp = task->get_resp();
    // The number starts after the 5 characters of "/big/", so "/big/4194304" gives a body of 4
    // MiB.
    if (uri.compare(0, 5, "/big/") == 0)
        resp->append_output_body(std::string(atoi(uri.c_str() + 5), 'b'));
    else
        resp->append_output_body(uri);
    if (uri.compare(0, 6, "/wait/") == 0) {
        // Being part of the series, the conditional holds the reply back until its name is
        // signalled. For "/wait/refuse" the name is substr(6), "refuse".
        series_of(task)->push_back(
            WFTaskFactory::create_conditional(uri.substr(6), WFTaskFactory::create_empty_task()));
    }
    // A signal reaches only conditionals that already exist, so a test waits for this count before
    // it signals.
    processed++;
}

std::string get(const std::string& uri)
{
    return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Cuts off fractions of a millisecond: 249.9 ms counts as 249 in a check for a lower bound.
int elapsed_ms(Clock::time_point since)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

} // namespace

// Each row uses another overload of start() with port 0, so the kernel picks the port and the test
// asks the server for it. The same steps then follow for all rows: no address before the start, an
// echo while running, no address after the stop.
TEST(WFServer, StartFormsListenWhereAsked)
{
    struct Case
    {
        const char *what;
        std::function<int(WFHttpServer&)> start;
        int family;
    } cases[] = {
        {"port only", [](WFHttpServer& s) { return s.start(0); }, AF_INET},
        {"family and port", [](WFHttpServer& s) { return s.start(AF_INET, 0); }, AF_INET},
        {"host and port", [](WFHttpServer& s) { return s.start("127.0.0.1", 0); }, AF_INET},
        {"family, host, port", [](WFHttpServer& s) { return s.start(AF_INET, "127.0.0.1", 0); },
         AF_INET},
        {"socket address",
         [](WFHttpServer& s) {
             // Zeroed, so the port stays 0 here as well.
             struct sockaddr_in sin = {};
             sin.sin_family = AF_INET;
             sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             return s.start((struct sockaddr *)&sin, sizeof sin);
         },
         AF_INET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WFHttpServer server(echo);
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        EXPECT_EQ(server.get_listen_addr((struct sockaddr *)&ss, &len), -1);
        EXPECT_EQ(errno, ENOTCONN);

        ASSERT_EQ(c.start(server), 0);
        // The length is passed by pointer and may have been changed by the call before, so it is
        // set again each time.
        len = sizeof ss;
        ASSERT_EQ(server.get_listen_addr((struct sockaddr *)&ss, &len), 0);
        EXPECT_EQ(ss.ss_family, c.family);
        unsigned short port = port_of(server);
        EXPECT_NE(port, 0);

        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get("/x")));
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/x");
        close(fd);

        // A second start while running is refused.
        EXPECT_EQ(server.start(0), -1);
        server.stop();
        len = sizeof ss;
        EXPECT_EQ(server.get_listen_addr((struct sockaddr *)&ss, &len), -1);
    }
}

TEST(WFServer, ServesSocketBoundByCaller)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sin, sizeof sin), 0);

    struct stat given;
    ASSERT_EQ(fstat(fd, &given), 0);

    WFHttpServer server(echo);
    ASSERT_EQ(server.serve(fd), 0);
    int client = connect_to(port_of(server));
    ASSERT_TRUE(send_all(client, get("/served")));
    EXPECT_EQ(body_of(read_response(client, nullptr)), "/served");
    close(client);
    server.stop();
    // The server closed the socket it was given: the descriptor is free, or
    // has been reused by then for something else.
    struct stat now;
    if (fstat(fd, &now) == 0) {
        EXPECT_NE(now.st_ino, given.st_ino);
    }
}

TEST(WFServer, ListensOnIpv6Loopback)
{
    WFHttpServer server(echo);
    // A machine without IPv6 makes the start fail, which skips the test instead of failing it.
    if (server.start(AF_INET6, "::1", 0) < 0)
        GTEST_SKIP() << "no IPv6 loopback";
    // Connects by hand, because connect_to() is given a port but no address family.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(port_of(server));
    ASSERT_EQ(connect(fd, (struct sockaddr *)&sin6, sizeof sin6), 0);
    ASSERT_TRUE(send_all(fd, get("/v6")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/v6");
    close(fd);
    server.stop();
}

TEST(WFServer, HeldPortCannotBeBoundAgain)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);

    // Refused while the first server holds the port, and started for good at the end of the test,
    // which also shows that a failed start() leaves the object usable.
    WFHttpServer second(echo);
    EXPECT_EQ(second.start(AF_INET, "127.0.0.1", port), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // Another process, even one asking for SO_REUSEPORT, cannot take it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child has only the forking thread, without the server's other threads. It therefore
        // sticks to plain socket calls and stays away from the server objects it inherited.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Linux shares a port this way only if every socket bound to it has the option set, so a
        // successful bind would show that the server's socket has it too.
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int ret = bind(fd, (struct sockaddr *)&sin, sizeof sin);
        // _exit() skips destructors and exit handlers, which would otherwise act on the child's
        // copy of the test program. Status 0 means that the bind was refused as expected.
        _exit(ret < 0 && errno == EADDRINUSE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Both parts are needed: a child killed by a signal has no valid exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    server.stop();

    // Free again after the stop.
    EXPECT_EQ(second.start(AF_INET, "127.0.0.1", port), 0);
    second.stop();
}

TEST(WFServer, RestartsAfterStop)
{
    WFHttpServer server(echo);
    // Several rounds on one object show that stop() leaves nothing behind that would block the
    // next start() or distort the count.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
        int fd = connect_to(port_of(server));
        ASSERT_TRUE(send_all(fd, get("/r")));
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/r");
        server.stop();
        // The client hasn't closed its end, so the end of the stream must come from the server's
        // stop().
        EXPECT_TRUE(closes_within(fd, 1000));
        close(fd);
        EXPECT_EQ(server.get_conn_count(), 0u);
    }
}

TEST(WFServer, StopClosesIdleConnectionsAtOnce)
{
    WFHttpServer server(echo); // keep-alive 60 s
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        int fd = connect_to(port_of(server));
        ASSERT_TRUE(send_all(fd, get("/idle")));
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/idle");
        fds.push_back(fd);
    }
    // Also one that never sent anything.
    fds.push_back(connect_to(port_of(server)));
    // connect() can return before the server has taken the connection in. Without this wait,
    // stop() might run with fewer than the 6 connections the test is about.
    ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == fds.size(); }, 3000));

    auto t0 = Clock::now();
    server.stop();
    // Far below the keep-alive time, so a stop that waited for idle connections to expire would
    // fail here.
    EXPECT_LT(elapsed_ms(t0), 1000);
    for (int fd : fds) {
        EXPECT_TRUE(closes_within(fd, 1000));
        close(fd);
    }
}

TEST(WFServer, StopLetsRunningRequestsReply)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_TRUE(send_all(fd, get("/wait/stop-running")));
    ASSERT_TRUE(wait_until([] { return processed.load() > 0; }, 3000));

    std::atomic<bool> stopped{false};
    // stop() is expected to block while a request is running, so it gets its own thread and the
    // test stays free to signal that request.
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    // Gives stop() time to return too early, which the next check would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load());
    WFTaskFactory::signal_by_name("stop-running");

    std::string resp = read_response(fd, nullptr);
    EXPECT_EQ(body_of(resp), "/wait/stop-running");
    // The connection would normally be kept for more requests; during a stop it is closed once its
    // reply has gone out.
    EXPECT_TRUE(closes_within(fd, 2000));
    // Joined before stopped is read and before the server and the flag, both used by that thread,
    // go out of scope.
    stopper.join();
    EXPECT_TRUE(stopped.load());
    close(fd);
}

TEST(WFServer, TimeoutsCloseSilently)
{
    struct Case
    {
        const char *what;
        int peer_response_timeout;
        int receive_timeout;
        int keep_alive_timeout;
        std::string first;  // sent at once
        int drip_ms;        // then one byte of "XXXX..." this often (0: none)
        std::string expect; // the only bytes the client gets
        int min_ms, max_ms; // when the server closes
        // clang-format off
    } cases[] = {
        // what                prt   recv   ka    first                     drip  expect   min   max
        {"no request",         200,  -1,    60000, "",                       0,    "",      150,  3000},
        {"stalled header",     200,  -1,    60000, "GET / HTTP/1.1\r\nHost: h\r\n",     0,    "",      150,  3000},
        {"one byte a 100 ms",  1000, 400,   60000, "GET / HTTP/1.1\r\nHost: h\r\nX: ",  100,  "",      350,  3000},
        {"keep-alive idle",    5000, -1,    200,   get("/k"),                0,    "/k",    150,  3000},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct WFServerParams params = SERVER_PARAMS_DEFAULT;
        params.peer_response_timeout = c.peer_response_timeout;
        params.receive_timeout = c.receive_timeout;
        params.keep_alive_timeout = c.keep_alive_timeout;
        WFHttpServer server(&params, echo);
        ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
        processed = 0;

        int fd = connect_to(port_of(server));
        auto t0 = Clock::now();
        if (!c.first.empty()) {
            ASSERT_TRUE(send_all(fd, c.first));
        }

        std::string got;
        bool closed = false;
        while (!closed && elapsed_ms(t0) < 5000) {
            got += read_until_close(fd, c.drip_ms ? c.drip_ms : 5000, &closed);
            if (!closed && c.drip_ms)
                send_all(fd, "X");
        }
        int ms = elapsed_ms(t0);
        EXPECT_TRUE(closed);
        EXPECT_EQ(body_of(got), c.expect);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        EXPECT_EQ(processed.load(), c.expect.empty() ? 0 : 1);
        close(fd);
        server.stop();
    }
}

// Regression: bytes and the peer's FIN read in one event left the end of
// stream unseen (no further edge comes), so such connections lingered
// until their read timeout.
TEST(WFServer, PartialRequestThenCloseIsReleasedAtOnce)
{
    WFHttpServer server(echo); // read timeout 10 s
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    // Whether the bytes and the end of the stream are read in one event depends on timing, so the
    // case is repeated 200 times.
    for (int i = 0; i < 200; i++) {
        int fd = connect_to(port_of(server));
        // Cut off in the middle of a header, so the request can never be completed.
        ASSERT_TRUE(send_all(fd, "GET /partial HTTP/1.1\r\nHo"));
        shutdown(fd, SHUT_WR);
        close(fd);
    }
    // The limit of 2 s lies well under the 10 s read timeout, so connections released only by that
    // timeout would still be counted here.
    EXPECT_TRUE(wait_until([&] { return server.get_conn_count() == 0; }, 2000))
        << server.get_conn_count();
    server.stop();
}

TEST(WFServer, MaxConnectionsClosesLeastRecentlyUsedIdle)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.max_connections = 3;
    WFHttpServer server(&params, echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);

    int fds[3];
    // Each reply is read before the next connection is opened, which gives the idle order 0, 1, 2.
    // The refresh below turns it into 1, 2, 0.
    for (int i = 0; i < 3; i++) {
        fds[i] = connect_to(port_of(server));
        ASSERT_TRUE(send_all(fds[i], get("/" + std::to_string(i))));
        ASSERT_EQ(body_of(read_response(fds[i], nullptr)), "/" + std::to_string(i));
    }
    // fds[0] idles longest; refresh it so fds[1] becomes the oldest.
    ASSERT_TRUE(send_all(fds[0], get("/again")));
    ASSERT_EQ(body_of(read_response(fds[0], nullptr)), "/again");
    // A connection counts as idle once its loop has finished the reply,
    // which may be just after the client has read it: let the loops catch
    // up, or fds[1] may not be idle yet when the extra connection comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The fourth connection with a limit of 3: the server has to give up the one idle longest,
    // fds[1], to take it in.
    int extra = connect_to(port_of(server));
    ASSERT_TRUE(send_all(extra, get("/new")));
    EXPECT_EQ(body_of(read_response(extra, nullptr)), "/new");
    EXPECT_TRUE(closes_within(fds[1], 2000));
    // Sending another request shows that these two are still served; an open descriptor on the
    // client side alone would prove nothing.
    for (int i : {0, 2}) {
        ASSERT_TRUE(send_all(fds[i], get("/still")));
        EXPECT_EQ(body_of(read_response(fds[i], nullptr)), "/still") << i;
    }
    for (int fd : fds)
        close(fd);
    close(extra);
    server.stop();
}

TEST(WFServer, MaxConnectionsRefusesWhenNoneIdles)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.max_connections = 2;
    WFHttpServer server(&params, echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    processed = 0;

    int busy[2];
    for (int& fd : busy) {
        fd = connect_to(port_of(server));
        ASSERT_TRUE(send_all(fd, get("/wait/refuse")));
    }
    // Once both handlers have run, both replies are held back by their conditionals, so neither
    // connection is idle and there is none to close in favour of another.
    ASSERT_TRUE(wait_until([] { return processed.load() == 2; }, 3000));

    int refused = connect_to(port_of(server));
    ASSERT_GE(refused, 0); // the kernel accepted it; the server closes it
    EXPECT_TRUE(closes_within(refused, 2000));
    close(refused);

    // Both requests wait under the same name. One signal releases them together and returns how
    // many conditionals it reached.
    EXPECT_EQ(WFTaskFactory::signal_by_name("refuse"), 2);
    for (int fd : busy) {
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/wait/refuse");
        close(fd);
    }
    server.stop();
}

TEST(WFServer, ConnectionCountFollowsOpenConnections)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    EXPECT_EQ(server.get_conn_count(), 0u);
    std::vector<int> fds;
    for (int i = 0; i < 4; i++)
        fds.push_back(connect_to(port_of(server)));
    // Polled, because the server takes in new connections, and below notices closed ones, some
    // time after the client's calls return.
    EXPECT_TRUE(wait_until([&] { return server.get_conn_count() == 4; }, 3000));
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(wait_until([&] { return server.get_conn_count() == 0; }, 3000));
    server.stop();
}

namespace
{

// Records the seq and connection of every session it makes.
class RecordingServer : public WFHttpServer
{
public:
    RecordingServer() : WFHttpServer(echo) {}

    std::mutex mutex;
    // Guarded by mutex, since sessions are made on server threads. The connection pointers are
    // only compared with each other, never followed.
    std::vector<std::pair<long long, CommConnection *>> sessions;
    // Makes new_session() return null after recording the call. It is set before the server
    // starts, so no session can miss it.
    bool refuse = false;

protected:
    CommSession *new_session(long long seq, CommConnection *conn) override
    {
        {
            // The inner block releases the lock before the base class makes the session, so the
            // lock covers nothing but the record.
            std::lock_guard<std::mutex> lock(mutex);
            sessions.emplace_back(seq, conn);
            if (refuse)
                return nullptr;
        }
        return WFHttpServer::new_session(seq, conn);
    }
};

} // namespace

// Reading each reply before sending more fixes the order of the sessions: /a0, /a1, /b0, /a2, with
// the numbers 0, 1, 0, 2. The count belongs to the connection, so b starts again at 0 and a then
// goes on with 2.
TEST(WFServer, NewSessionCountsRequestsPerConnection)
{
    RecordingServer server;
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int a = connect_to(port_of(server));
    int b = connect_to(port_of(server));
    std::string leftover;
    // Two requests in one send: the second must get its own session and number even though it came
    // in with the first.
    ASSERT_TRUE(send_all(a, get("/a0") + get("/a1")));
    EXPECT_EQ(body_of(read_response(a, &leftover)), "/a0");
    EXPECT_EQ(body_of(read_response(a, &leftover)), "/a1");
    ASSERT_TRUE(send_all(b, get("/b0")));
    EXPECT_EQ(body_of(read_response(b, nullptr)), "/b0");
    ASSERT_TRUE(send_all(a, get("/a2")));
    EXPECT_EQ(body_of(read_response(a, &leftover)), "/a2");

    // The server is still running, so the list is read under the lock that new_session() takes.
    std::lock_guard<std::mutex> lock(server.mutex);
    ASSERT_EQ(server.sessions.size(), 4u);
    EXPECT_EQ(server.sessions[0].first, 0);
    EXPECT_EQ(server.sessions[1].first, 1);
    EXPECT_EQ(server.sessions[2].first, 0);
    EXPECT_EQ(server.sessions[3].first, 2);
    EXPECT_EQ(server.sessions[0].second, server.sessions[1].second);
    EXPECT_EQ(server.sessions[0].second, server.sessions[3].second);
    EXPECT_NE(server.sessions[0].second, server.sessions[2].second);
    close(a);
    close(b);
    server.stop();
}

TEST(WFServer, RefusedSessionClosesConnection)
{
    RecordingServer server;
    server.refuse = true;
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    // The request is complete and valid, so the close that follows comes from the null session and
    // not from a parse error.
    ASSERT_TRUE(send_all(fd, get("/no")));
    EXPECT_TRUE(closes_within(fd, 2000));
    close(fd);
    server.stop();
}

TEST(WFServer, InjectedReadErrorDropsRequestUnanswered)
{
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    processed = 0;
    int fd = connect_to(port_of(server));
    // The fault is set only after the server has taken the connection in, so that it meets the
    // read of the request sent next.
    ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == 1; }, 3000));
    server_detail::ServerIoFault::next_read_error = ECONNRESET;
    ASSERT_TRUE(send_all(fd, get("/lost")));
    EXPECT_TRUE(closes_within(fd, 2000));
    close(fd);
    // The request had been sent in full, but its read failed, so it must not have reached the
    // handler.
    EXPECT_EQ(processed.load(), 0);

    // Other connections are unaffected.
    fd = connect_to(port_of(server));
    ASSERT_TRUE(send_all(fd, get("/fine")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/fine");
    close(fd);
    server.stop();
}

namespace
{

// A TLS client over a blocking socket.
struct TlsClient
{
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;

    bool connect(unsigned short port) { return handshake(connect_to(port)); }

    // The handshake over a socket already connected (taken over).
    bool handshake(int connected)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        fd = connected;
        if (fd < 0)
            return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }

    // On a blocking socket SSL_write() by default returns once all data is written, so any other
    // result counts as failure.
    bool send(const std::string& data)
    {
        return SSL_write(ssl, data.data(), (int)data.size()) == (int)data.size();
    }

    // Reads until the text holds `until` or the stream ends.
    std::string read(const std::string& until)
    {
        std::string got;
        char buf[4096];
        while (got.find(until) == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            // Appends whole chunks, so the result can run past `until`. Those extra bytes are not
            // there for the next call, and callers should wait for the last text they need.
            got.append(buf, n);
        }
        return got;
    }

    // SSL_free() doesn't close a socket attached with SSL_set_fd(), so the descriptor is closed
    // separately. The null and -1 checks cover a connect() that stopped halfway.
    ~TlsClient()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

} // namespace

TEST(WFServer, ServesTlsWithCertificateAndKey)
{
    TempCert files;
    ASSERT_TRUE(files.ok);
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    // Limits the handshake to 300 ms, which the silent client further down runs into; its lower
    // bound of 250 ms leaves some slack.
    params.ssl_accept_timeout = 300;
    WFHttpServer server(&params, echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0, files.cert.c_str(), files.key.c_str()), 0);
    unsigned short port = port_of(server);

    {
        TlsClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(get("/one") + get("/two")));
        std::string got = client.read("/two");
        // The blank line in the pattern ties the match to the start of a body, so each reply must
        // hold its own URI there.
        EXPECT_NE(got.find("\r\n\r\n/one"), std::string::npos) << got;
        EXPECT_NE(got.find("\r\n\r\n/two"), std::string::npos) << got;
        // Keep-alive over TLS: a third request on the same connection.
        ASSERT_TRUE(client.send(get("/three")));
        EXPECT_NE(client.read("/three").find("/three"), std::string::npos);
    }

    // A reply larger than the socket buffers goes out in many records, as
    // the peer takes them.
    {
        TlsClient client;
        ASSERT_TRUE(client.connect(port));
        const size_t size = 4 << 20;
        // The small second request marks the end: its body can arrive only after the 4 MiB before
        // it, so waiting for "/after" reads the big reply completely.
        ASSERT_TRUE(client.send(get("/big/" + std::to_string(size)) + get("/after")));
        std::string got = client.read("/after");
        size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(got.compare(head + 4, size, std::string(size, 'b')), 0);
        // The search starts behind the big body, so the second reply has to follow it in full,
        // headers included.
        EXPECT_NE(got.find("\r\n\r\n/after", head + 4 + size), std::string::npos);
    }

    // Plain text to the TLS port, and a silent client: both closed.
    int fd = connect_to(port);
    // An HTTP request line is no TLS handshake, so the server has to drop the connection without
    // passing anything to the handler.
    ASSERT_TRUE(send_all(fd, get("/plain")));
    bool closed;
    read_until_close(fd, 3000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    fd = connect_to(port);
    auto t0 = Clock::now();
    EXPECT_TRUE(closes_within(fd, 3000));
    EXPECT_GE(elapsed_ms(t0), 250);
    close(fd);
    server.stop();

    WFHttpServer bad(echo);
    // Bad files must make start() itself fail, not the first handshake: first a certificate path
    // that doesn't exist, then the certificate and key files swapped.
    EXPECT_EQ(bad.start(AF_INET, "127.0.0.1", 0, "/nonexistent/cert.pem", files.key.c_str()), -1);
    EXPECT_EQ(bad.start(AF_INET, "127.0.0.1", 0, files.key.c_str(), files.cert.c_str()), -1);
}

namespace
{

// Returns once every event loop has run what was posted to it before: the
// connections the server has counted have all been adopted by their loops.
bool settle_loops()
{
    auto done = std::make_shared<std::atomic<size_t>>(0);
    size_t loops = net_detail::LoopPoller::count();
    for (size_t i = 0; i < loops; i++)
        net_detail::LoopPoller::of(i).post([done] { (*done)++; });
    return wait_until([&] { return done->load() == loops; }, 3000);
}

// Whether the peer has neither closed fd nor sent anything on it yet.
bool still_open(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// count connections, one by one, each adopted by the server before the
// next comes (so that the first is the oldest) and then sending first
// (which may be nothing).
std::vector<int> occupy(const WFServerBase& server, size_t count, const std::string& first)
{
    std::vector<int> fds;
    for (size_t i = 0; i < count; i++) {
        int fd = connect_to(port_of(server));
        if (fd < 0)
            break;
        fds.push_back(fd);
        if (!wait_until([&] { return server.get_conn_count() == fds.size(); }, 3000) ||
            !settle_loops() || !send_all(fd, first))
            break;
    }
    return fds;
}

// This process's resident set, in KiB, or -1.
long rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    }
    fclose(f);
    return kib;
}

// A TLS record header announcing a 512-byte ClientHello, and the first
// bytes of that: the server's handshake has begun and waits for the rest.
const std::string HALF_CLIENT_HELLO("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

} // namespace

TEST(WFServer, MaxConnectionsEvictsOldestWithoutRequestHead)
{
    TempCert files;
    ASSERT_TRUE(files.ok);
    struct Case
    {
        const char *what;
        bool tls;
        std::string sent; // by each connection holding a slot
    } cases[] = {
        {"silent, plain", false, ""},
        {"part of a head, plain", false, "GET /slow HTTP/1.1\r\nHost: x\r\n"},
        {"silent, TLS", true, ""},
        {"half a ClientHello, TLS", true, HALF_CLIENT_HELLO},
    };
    const size_t slots = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct WFServerParams params = SERVER_PARAMS_DEFAULT;
        params.max_connections = slots;
        WFHttpServer server(&params, echo);
        ASSERT_EQ(c.tls
                      ? server.start(AF_INET, "127.0.0.1", 0, files.cert.c_str(), files.key.c_str())
                      : server.start(AF_INET, "127.0.0.1", 0),
                  0);
        std::vector<int> held = occupy(server, slots, c.sent);
        ASSERT_EQ(held.size(), slots);

        // Each new client is served in the slot of the oldest holder (and
        // stays connected, so that the next one finds the server full).
        TlsClient tls[2];
        int plain[2] = {-1, -1};
        for (size_t i = 0; i < 2; i++) {
            std::string uri = "/new" + std::to_string(i);
            if (c.tls) {
                ASSERT_TRUE(tls[i].connect(port_of(server)));
                ASSERT_TRUE(tls[i].send(get(uri)));
                EXPECT_NE(tls[i].read(uri).find("\r\n\r\n" + uri), std::string::npos);
            } else {
                plain[i] = connect_to(port_of(server));
                ASSERT_TRUE(send_all(plain[i], get(uri)));
                EXPECT_EQ(body_of(read_response(plain[i], nullptr)), uri);
            }
            EXPECT_TRUE(closes_within(held[i], 2000)) << i;
        }
        for (size_t i = 2; i < slots; i++)
            EXPECT_TRUE(still_open(held[i])) << i;
        for (int fd : held)
            close(fd);
        for (int fd : plain) {
            if (fd >= 0)
                close(fd);
        }
        server.stop();
    }
}

TEST(WFServer, MaxConnectionsNeverEvictsRequestsInHand)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.max_connections = 3;
    WFHttpServer server(&params, echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    processed = 0;

    // The two oldest: one processing, one receiving a body (its head
    // taken: the server has asked for the body).
    int processing = connect_to(port_of(server));
    ASSERT_TRUE(send_all(processing, get("/wait/in-hand")));
    ASSERT_TRUE(wait_until([] { return processed.load() == 1; }, 3000));
    int receiving = connect_to(port_of(server));
    ASSERT_TRUE(send_all(receiving, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n"
                                    "Expect: 100-continue\r\n\r\n"));
    EXPECT_NE(read_response(receiving, nullptr).find(" 100 "), std::string::npos);
    ASSERT_TRUE(send_all(receiving, "abc"));
    std::vector<int> silent = occupy(server, 1, "");
    ASSERT_EQ(silent.size(), 1u);

    int fd = connect_to(port_of(server));
    ASSERT_TRUE(send_all(fd, get("/new")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/new");
    EXPECT_TRUE(closes_within(silent[0], 2000));
    close(fd);
    close(silent[0]);

    EXPECT_EQ(WFTaskFactory::signal_by_name("in-hand"), 1);
    EXPECT_EQ(body_of(read_response(processing, nullptr)), "/wait/in-hand");
    ASSERT_TRUE(send_all(receiving, "def"));
    EXPECT_EQ(body_of(read_response(receiving, nullptr)), "/body");
    close(processing);
    close(receiving);
    server.stop();
}

TEST(WFServer, PendingTlsHandshakesCostLittleMemory)
{
    TempCert files;
    ASSERT_TRUE(files.ok);
    WFHttpServer server(echo);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0, files.cert.c_str(), files.key.c_str()), 0);
    {
        // One whole exchange first: OpenSSL's and the loops' first-use
        // allocations come before the baseline.
        TlsClient client;
        ASSERT_TRUE(client.connect(port_of(server)));
        ASSERT_TRUE(client.send(get("/warm")));
        ASSERT_NE(client.read("/warm").find("/warm"), std::string::npos);
    }

    struct Case
    {
        const char *what;
        std::string sent; // by each pending handshake
    } cases[] = {
        {"silent", ""},
        {"half a ClientHello", HALF_CLIENT_HELLO},
    };
    const size_t count = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == 0; }, 3000));
        ASSERT_TRUE(settle_loops());
        long before = rss_kib();
        ASSERT_GT(before, 0);
        std::vector<int> fds;
        for (size_t i = 0; i < count; i++) {
            fds.push_back(connect_to(port_of(server)));
            ASSERT_TRUE(send_all(fds.back(), c.sent));
        }
        ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == count; }, 5000));
        ASSERT_TRUE(settle_loops());
        long per_connection = (rss_kib() - before) * 1024 / (long)count;
        EXPECT_LT(per_connection, 8 * 1024) << "from " << before << " KiB";

        if (c.sent.empty()) {
            // A silent connection's handshake, when it comes, goes as any
            // other.
            TlsClient late;
            ASSERT_TRUE(late.handshake(fds[0]));
            fds.erase(fds.begin());
            ASSERT_TRUE(late.send(get("/late")));
            EXPECT_NE(late.read("/late").find("\r\n\r\n/late"), std::string::npos);
        }
        for (int fd : fds)
            close(fd);
    }
    server.stop();
}
