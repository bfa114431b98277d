#include "server/detail/ReplyWriter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempCert.h"
#include "TempDir.h"
#include "workflow/HttpMessage.h"

using morvel_test::TempDir;
using server_detail::ReplyWriter;

namespace
{

// A connected pair on 127.0.0.1; the writing end non-blocking.
void tcp_pair(int fd[2])
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
    fd[1] = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd[1], (struct sockaddr *)&sin, sizeof sin), 0);
    fd[0] = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(fd[0], 0);
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
    fcntl(fd[1], F_SETFL, fcntl(fd[1], F_GETFL) | O_NONBLOCK);
}

// Reads whatever is there now.
void drain(int fd, std::string& got)
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, n);
}

} // namespace

TEST(ReplyWriter, KeepsWhatTheSocketDidNotTakeAndWritesItInLaterTurns)
{
    int fd[2];
    tcp_pair(fd);

    // A head, many small blocks, one block far larger than the socket
    // buffers, a tail.
    std::vector<std::string> parts = {"HTTP/1.1 200 OK\r\n\r\n"};
    for (int i = 0; i < 200; i++)
        parts.push_back(std::to_string(i) + ",");
    std::string big(32 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    parts.push_back(big);
    parts.push_back("tail");
    std::vector<struct iovec> iov;
    std::string all;
    for (const std::string& p : parts) {
        iov.push_back({const_cast<char *>(p.data()), p.size()});
        all += p;
    }

    ReplyWriter writer;
    int ssl_error = 0;
    {
        // The vectors the first turn sees are gone after it.
        std::vector<struct iovec> copy = iov;
        ASSERT_EQ(
            writer.start(fd[0], nullptr, copy.data(), (int)copy.size(), all.size(), &ssl_error),
            ReplyWriter::BLOCKED);
        for (struct iovec& v : copy)
            v = {nullptr, 0};
    }

    std::string got;
    size_t turns_total = 0;
    ReplyWriter::Result result = ReplyWriter::BLOCKED;
    // Bounded: each round drains the reader and gives the writer a turn.
    for (int round = 0; round < 100000 && result == ReplyWriter::BLOCKED; round++) {
        struct pollfd pfd = {fd[1], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        drain(fd[1], got);
        size_t written = 0;
        result = writer.resume(fd[0], nullptr, &written, &ssl_error);
        turns_total += written;
    }
    ASSERT_EQ(result, ReplyWriter::DONE);
    EXPECT_EQ(ssl_error, 0);

    for (int round = 0; round < 1000 && got.size() < all.size(); round++) {
        struct pollfd pfd = {fd[1], POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1)
            break;
        drain(fd[1], got);
    }
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    EXPECT_LT(turns_total, all.size());
    EXPECT_GT(turns_total, 0u);

    // Once done, a turn writes nothing.
    size_t written = 1;
    EXPECT_EQ(writer.resume(fd[0], nullptr, &written, &ssl_error), ReplyWriter::DONE);
    EXPECT_EQ(written, 0u);
    close(fd[0]);
    close(fd[1]);
}

TEST(ReplyWriter, ReportsTheSocketsFailure)
{
    int fd[2];
    tcp_pair(fd);
    std::string big(32 << 20, 'x');
    struct iovec iov = {&big[0], big.size()};
    ReplyWriter writer;
    int ssl_error = 0;
    ASSERT_EQ(writer.start(fd[0], nullptr, &iov, 1, big.size(), &ssl_error), ReplyWriter::BLOCKED);

    // The peer resets the connection: a later turn fails with the errno.
    struct linger lg = {1, 0};
    setsockopt(fd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd[1]);
    ReplyWriter::Result result = ReplyWriter::BLOCKED;
    for (int round = 0; round < 1000 && result == ReplyWriter::BLOCKED; round++) {
        struct pollfd pfd = {fd[0], POLLOUT, 0};
        poll(&pfd, 1, 100);
        size_t written = 0;
        result = writer.resume(fd[0], nullptr, &written, &ssl_error);
    }
    ASSERT_EQ(result, ReplyWriter::FAILED);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
    EXPECT_EQ(ssl_error, 0);
    writer.clear();
    close(fd[0]);
}

// ---- replies with file regions ----

namespace
{

// Bytes that differ from position to position, so that a misplaced or
// repeated stretch shows.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// The writing end (and, over TLS, its SSL) and the reading end of a
// connection on 127.0.0.1; big_buffers: a few megabytes each way, else
// the system's defaults.
struct Ends
{
    int fd[2] = {-1, -1};
    SSL_CTX *server_ctx = nullptr;
    SSL_CTX *client_ctx = nullptr;
    SSL *writer_ssl = nullptr;
    SSL *reader_ssl = nullptr;

    Ends(const TempCert *cert, bool big_buffers)
    {
        tcp_pair(fd);
        int size = 4 << 20;
        for (int i = 0; big_buffers && i < 2; i++) {
            setsockopt(fd[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (!cert)
            return;
        // The modes the server's contexts set.
        server_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(server_ctx, cert->cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(server_ctx, cert->key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_mode(server_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                         SSL_MODE_RELEASE_BUFFERS);
        client_ctx = SSL_CTX_new(TLS_client_method());
        writer_ssl = SSL_new(server_ctx);
        reader_ssl = SSL_new(client_ctx);
        SSL_set_fd(writer_ssl, fd[0]);
        SSL_set_fd(reader_ssl, fd[1]);
        SSL_set_accept_state(writer_ssl);
        SSL_set_connect_state(reader_ssl);
        bool writer_done = false, reader_done = false;
        for (int round = 0; round < 1000 && !(writer_done && reader_done); round++) {
            if (!writer_done)
                writer_done = SSL_do_handshake(writer_ssl) == 1;
            if (!reader_done)
                reader_done = SSL_do_handshake(reader_ssl) == 1;
            struct pollfd pfd[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
            if (!(writer_done && reader_done))
                poll(pfd, 2, 10);
        }
        EXPECT_TRUE(writer_done && reader_done);
    }

    ~Ends()
    {
        if (writer_ssl)
            SSL_free(writer_ssl);
        if (reader_ssl)
            SSL_free(reader_ssl);
        if (server_ctx)
            SSL_CTX_free(server_ctx);
        if (client_ctx)
            SSL_CTX_free(client_ctx);
        close(fd[0]);
        close(fd[1]);
    }

    // Appends what the reading end holds now to got.
    void drain(std::string& got)
    {
        char buf[65536];
        for (;;) {
            ssize_t n;
            if (reader_ssl) {
                ERR_clear_error();
                n = SSL_read(reader_ssl, buf, sizeof buf);
            } else
                n = recv(fd[1], buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, n);
        }
    }

    // Reads until got holds size bytes or nothing comes for quiet_ms.
    void read_up_to(std::string& got, size_t size, int quiet_ms = 2000)
    {
        for (int round = 0; round < 10000 && got.size() < size; round++) {
            drain(got);
            if (got.size() >= size)
                break;
            struct pollfd pfd = {fd[1], POLLIN, 0};
            if (poll(&pfd, 1, quiet_ms) != 1)
                break;
        }
    }
};

// A reply of a head, memory blocks and file regions; parts lists the
// body: a string is a memory block, a {fd, offset, size} a region.
struct Part
{
    std::string mem;
    int fd = -1;
    off_t offset = 0;
    size_t size = 0;
};
Part mem(const std::string& s)
{
    Part p;
    p.mem = s;
    return p;
}
Part region(int fd, off_t offset, size_t size)
{
    Part p;
    p.fd = fd;
    p.offset = offset;
    p.size = size;
    return p;
}

struct Reply
{
    protocol::HttpResponse msg;
    std::vector<struct iovec> iov;

    explicit Reply(const std::vector<Part>& parts)
    {
        msg.set_http_version("HTTP/1.1");
        msg.set_status_code("200");
        msg.set_reason_phrase("OK");
        for (const Part& p : parts) {
            if (p.fd >= 0)
                EXPECT_TRUE(msg.append_output_body_file(p.fd, p.offset, p.size));
            else
                EXPECT_TRUE(msg.append_output_body(p.mem));
        }
        iov.resize(parts.size() + 1);
        int n = msg.encode(iov.data(), (int)iov.size());
        EXPECT_GE(n, 1);
        iov.resize(n < 0 ? 0 : n);
    }

    std::string head() const { return std::string((const char *)iov[0].iov_base, iov[0].iov_len); }
};

// What the reader must get of parts: memory as is, a region as the file
// holds it (as far as it goes).
std::string expected(const std::vector<Part>& parts)
{
    std::string all;
    for (const Part& p : parts) {
        if (p.fd < 0) {
            all += p.mem;
            continue;
        }
        std::string bytes(p.size, '\0');
        ssize_t n = pread(p.fd, &bytes[0], p.size, p.offset);
        bytes.resize(n > 0 ? n : 0);
        all += bytes;
    }
    return all;
}

// The writer's turns on one reply: the first from start_regions (iov from
// skip on), each later one after the reader has taken what there was
// (eager), or, lazy, only when the writer found the socket full.
struct Turns
{
    std::vector<ReplyWriter::Result> results;
    std::vector<size_t> written; // of the later turns
    std::string got;
    int error = 0;
    int ssl_error = 0;
};

Turns run(Ends& ends, ReplyWriter& writer, Reply& reply, bool eager, size_t skip = 0)
{
    Turns t;
    ReplyWriter::Result r =
        writer.start_regions(ends.fd[0], ends.writer_ssl, &reply.msg, reply.iov.data() + skip,
                             (int)(reply.iov.size() - skip), &t.ssl_error);
    t.results.push_back(r);
    for (int round = 0; round < 100000; round++) {
        if (r == ReplyWriter::BLOCKED) {
            struct pollfd pfd = {ends.fd[1], POLLIN, 0};
            if (poll(&pfd, 1, 5000) != 1)
                break;
        } else if (r != ReplyWriter::PAUSED)
            break;
        if (eager || r == ReplyWriter::BLOCKED)
            ends.drain(t.got);
        size_t written = 0;
        r = writer.resume(ends.fd[0], ends.writer_ssl, &written, &t.ssl_error);
        t.results.push_back(r);
        t.written.push_back(written);
    }
    t.error = errno;
    return t;
}

class ReplyWriterRegions : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(dir_.ok());
        if (GetParam()) {
            ASSERT_TRUE(cert_.ok);
        }
    }

    const TempCert *cert() const { return GetParam() ? &cert_ : nullptr; }

    int open_file(const std::string& name, const std::string& content, int flags = O_RDONLY)
    {
        int fd = open(dir_.write(name, content).c_str(), flags);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
    }

    TempDir dir_;
    TempCert cert_;
    std::vector<int> fds_;
};

} // namespace

TEST_P(ReplyWriterRegions, WritesMemoryAndRegionsInOrder)
{
    int a = open_file("a", pattern(300000, 1));
    int b = open_file("b", pattern(8 << 20, 2));

    struct Case
    {
        const char *name;
        std::vector<Part> parts;
        size_t skip; // vectors left out: 1 writes the body alone
        bool fills;  // more than the socket buffers hold
    };
    const std::vector<Case> cases = {
        {"region alone", {region(a, 0, 300000)}, 1, false},
        {"head, region", {region(a, 12345, 1000)}, 0, false},
        {"memory, region, memory", {mem("BEGIN\n"), region(a, 7, 200000), mem("END\n")}, 0, false},
        {"regions with memory and empty blocks between",
         {mem("<"), region(a, 100, 5000), region(b, 0, 0), mem(""), region(b, 3, 70000), mem("|"),
          region(a, 0, 1), mem(">")},
         0,
         false},
        // Far more than the socket buffers hold: turns end BLOCKED, and
        // over TLS the unsent rest of the buffer is offered again.
        {"a region larger than the socket buffers",
         {mem("BEGIN\n"), region(b, 1000, (8 << 20) - 2000), mem("END\n")},
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends(cert(), false);
        Reply reply(c.parts);
        ReplyWriter writer;
        Turns t = run(ends, writer, reply, false, c.skip);
        ASSERT_EQ(t.results.back(), ReplyWriter::DONE) << t.error;
        EXPECT_EQ(t.ssl_error, 0);
        int blocked = 0;
        for (ReplyWriter::Result r : t.results)
            blocked += r == ReplyWriter::BLOCKED;
        if (c.fills) {
            EXPECT_GT(blocked, 0);
        }
        std::string want = (c.skip ? "" : reply.head()) + expected(c.parts);
        ends.read_up_to(t.got, want.size());
        ASSERT_EQ(t.got.size(), want.size());
        EXPECT_TRUE(t.got == want);

        // Once done, a turn writes nothing.
        size_t written = 1;
        int ssl_error = 0;
        EXPECT_EQ(writer.resume(ends.fd[0], ends.writer_ssl, &written, &ssl_error),
                  ReplyWriter::DONE);
        EXPECT_EQ(written, 0u);
    }
}

TEST_P(ReplyWriterRegions, YieldsOnceATurnHasWrittenItsBudget)
{
    int fd = open_file("big", pattern(3 << 20, 3));
    std::vector<Part> parts = {mem("BEGIN\n"), region(fd, 1, (3 << 20) - 1), mem("END\n")};

    // A small budget, and the real one where the socket buffers can hold
    // a whole turn of it.
    Ends probe(nullptr, true);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(probe.fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    std::vector<size_t> budgets = {64 * 1024};
    if ((size_t)sndbuf >= 2 * ReplyWriter::TURN_BUDGET)
        budgets.push_back(ReplyWriter::TURN_BUDGET);

    for (size_t budget : budgets) {
        SCOPED_TRACE(budget);
        Ends ends(cert(), true);
        Reply reply(parts);
        ReplyWriter writer(budget);
        Turns t = run(ends, writer, reply, true);
        ASSERT_EQ(t.results.back(), ReplyWriter::DONE) << t.error;
        std::string want = reply.head() + expected(parts);
        ASSERT_GT(want.size(), 3 * budget);

        // The reader takes everything between turns: each turn but the
        // last stops at its budget, the socket never full. Over TLS the
        // last buffer read goes out whole.
        size_t slack = GetParam() ? ReplyWriter::TLS_FILE_BUFFER : 0;
        ASSERT_GE(t.results.size(), want.size() / (budget + slack));
        for (size_t i = 0; i + 1 < t.results.size(); i++)
            EXPECT_EQ(t.results[i], ReplyWriter::PAUSED) << i;
        for (size_t i = 0; i + 1 < t.written.size(); i++) {
            EXPECT_GE(t.written[i], budget) << i;
            EXPECT_LE(t.written[i], budget + slack) << i;
        }
        ends.read_up_to(t.got, want.size());
        ASSERT_EQ(t.got.size(), want.size());
        EXPECT_TRUE(t.got == want);
    }
}

TEST_P(ReplyWriterRegions, AFileThatEndsEarlyOrFailsToReadFailsTheWrite)
{
    const std::string content = pattern(10000, 4);
    int fd = open_file("short", content);
    int wronly = open_file("wronly", content, O_WRONLY);

    struct Case
    {
        const char *name;
        std::vector<Part> parts;
        int error;
        std::string sent; // of the body, before the failure
    };
    const std::vector<Case> cases = {
        {"the file ends inside the region",
         {mem("BEGIN\n"), region(fd, 100, 50000), mem("END\n")},
         EIO,
         "BEGIN\n" + content.substr(100)},
        {"the region starts past the end",
         {mem("BEGIN\n"), region(fd, 20000, 10), mem("END\n")},
         EIO,
         "BEGIN\n"},
        {"the file cannot be read", {mem("BEGIN\n"), region(wronly, 0, 100)}, EBADF, "BEGIN\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends(cert(), false);
        Reply reply(c.parts);
        ReplyWriter writer;
        Turns t = run(ends, writer, reply, false);
        ASSERT_EQ(t.results.back(), ReplyWriter::FAILED);
        EXPECT_EQ(t.error, c.error);
        EXPECT_EQ(t.ssl_error, 0);

        // What was sent: the bytes that exist, nothing in their place.
        std::string want = reply.head() + c.sent;
        ends.read_up_to(t.got, want.size());
        ends.read_up_to(t.got, want.size() + 1, 100);
        EXPECT_TRUE(t.got == want) << t.got.size() << " of " << want.size();
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReplyWriterRegions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });
