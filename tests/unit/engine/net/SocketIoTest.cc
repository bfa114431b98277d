#include "net/detail/SocketIo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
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

namespace
{

// Both ends of a TCP connection on 127.0.0.1, non-blocking, with room for
// a megabyte each way.
struct TcpPair
{
    // -1 marks an end that is not open, which the destructor skips. A test that closes an end
    // itself must store -1 here.
    int fd[2] = {-1, -1};

    TcpPair()
    {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        // The port in sin is 0, so the kernel picks a free one at bind; getsockname writes it back
        // into sin, which the connect below then uses.
        if (bind(lfd, (struct sockaddr *)&sin, sizeof sin) < 0 || listen(lfd, 1) < 0 ||
            getsockname(lfd, (struct sockaddr *)&sin, &len) < 0)
            abort();
        fd[1] = socket(AF_INET, SOCK_STREAM, 0);
        int size = 1 << 20;
        // Set before connect, since TCP agrees on its window scaling during the connection
        // handshake and a larger receive buffer set later may not be fully used.
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Returns although nobody has called accept yet: the kernel completes the connection in
        // the listener's backlog. One thread can therefore set up both ends.
        if (connect(fd[1], (struct sockaddr *)&sin, sizeof sin) < 0)
            abort();
        fd[0] = accept(lfd, nullptr, nullptr);
        close(lfd);
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Done last because the connect and accept above rely on blocking; a non-blocking connect
        // could fail with EINPROGRESS and end in abort().
        for (int f : fd)
            fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
    }

    ~TcpPair()
    {
        for (int f : fd) {
            if (f >= 0)
                close(f);
        }
    }
};

// False after 5 s without an event. True also covers a hang-up or a socket error, so it promises
// that a read will not wait, not that there is data. Bytes already decrypted inside an SSL object
// are invisible to poll.
bool wait_readable(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 5000) == 1;
}

// Reads size bytes from fd (over ssl when set), waiting up to 5 s for each.
std::string read_exactly(int fd, SSL *ssl, size_t size)
{
    // The result is short when the stream ends, a read fails or a wait times out, so callers
    // compare it with what they expect. Each read asks for a full buffer rather than the missing
    // part, so size should count all the bytes in flight.
    std::string got;
    char buf[65536];
    while (got.size() < size) {
        int ssl_error = 0;
        ssize_t n = net_detail::read_some(fd, ssl, buf, sizeof buf, &ssl_error);
        // Reading goes on until EAGAIN before poll is asked, so data held inside the SSL object is
        // used up first. A return of 0, the end of the stream, leaves the loop without looking at
        // errno, which means something only after -1.
        if (n > 0)
            got.append(buf, n);
        else if (n < 0 && errno == EAGAIN && wait_readable(fd))
            continue;
        else
            break;
    }
    return got;
}

// The vectors point into parts, which must outlive them unchanged. An empty string becomes a
// vector of length 0. The cast is needed because iovec has no const form, though writing only
// reads the memory.
std::vector<struct iovec> vectors_of(const std::vector<std::string>& parts)
{
    std::vector<struct iovec> iov;
    for (const std::string& p : parts)
        iov.push_back({const_cast<char *>(p.data()), p.size()});
    return iov;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& p : parts)
        all += p;
    return all;
}

// A TLS server end and a TLS client end over a TcpPair, handshake done.
struct TlsPair
{
    // Owns the descriptors: SSL_set_fd does not pass ownership on, so SSL_free leaves them open.
    // As a member, tcp is destroyed after the body of ~TlsPair and closes them last.
    TcpPair tcp;
    TempCert files;
    SSL_CTX *server_ctx = nullptr;
    SSL_CTX *client_ctx = nullptr;
    SSL *server = nullptr;
    SSL *client = nullptr;

    TlsPair()
    {
        server_ctx = SSL_CTX_new(TLS_server_method());
        if (!files.ok ||
            SSL_CTX_use_certificate_file(server_ctx, files.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(server_ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
            abort();
        // Partial write lets SSL_write return after some records instead of holding out for the
        // whole buffer; the moving buffer mode lets a retry pass the same bytes from another
        // address. Both must be set before SSL_new, which copies the context's modes.
        SSL_CTX_set_mode(server_ctx,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        client_ctx = SSL_CTX_new(TLS_client_method());
        server = SSL_new(server_ctx);
        client = SSL_new(client_ctx);
        SSL_set_fd(server, tcp.fd[0]);
        SSL_set_fd(client, tcp.fd[1]);
        // SSL_do_handshake fails on an object that has not been told which side it plays.
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
    }

    // Drives both sides' handshakes, bounded.
    bool handshake()
    {
        // Each round moves both sides one step, as each needs the other's bytes to go on. A side
        // that is done is not called again. A side that fails for good uses up the rounds, at most
        // about 1000 waits of 10 ms, and the result is false.
        bool server_done = false, client_done = false;
        for (int round = 0; round < 1000 && !(server_done && client_done); round++) {
            if (!server_done)
                server_done = SSL_do_handshake(server) == 1;
            if (!client_done)
                client_done = SSL_do_handshake(client) == 1;
            if (!(server_done && client_done)) {
                struct pollfd pfd[2] = {{tcp.fd[0], POLLIN, 0}, {tcp.fd[1], POLLIN, 0}};
                poll(pfd, 2, 10);
            }
        }
        return server_done && client_done;
    }

    ~TlsPair()
    {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(server_ctx);
        SSL_CTX_free(client_ctx);
    }
};

class SocketIo : public ::testing::Test
{
protected:
    // Writing to a connection whose peer is gone would otherwise kill the test process; with the
    // signal ignored the write fails with EPIPE instead.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

} // namespace

TEST_F(SocketIo, SmallVectorsArriveWholeAndInOrder)
{
    TcpPair pair;
    // The empty part checks that a zero-length vector neither stops the write nor shifts what
    // follows: 17 + 21 + 0 + 5 = 43 bytes are expected.
    std::vector<std::string> parts = {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n\r\n", "",
                                      "hello"};
    std::vector<struct iovec> iov = vectors_of(parts);
    int ssl_error = 0;
    ssize_t n =
        net_detail::write_vectors(pair.fd[0], nullptr, iov.data(), (int)iov.size(), &ssl_error);
    std::string all = joined(parts);
    EXPECT_EQ(n, (ssize_t)all.size());
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, all.size()), all);
    EXPECT_EQ(ssl_error, 0);
}

TEST_F(SocketIo, OneCallTakesMoreVectorsThanIovMaxWhileThereIsRoom)
{
    TcpPair pair;
    std::vector<std::string> parts;
    // One writev accepts at most IOV_MAX vectors. Where that is 1024, this makes 3079 vectors but
    // just 14285 bytes, so the vector count is the obstacle, not the room in the socket.
    for (int i = 0; i < IOV_MAX * 3 + 7; i++)
        parts.push_back(std::to_string(i) + ",");
    std::vector<struct iovec> iov = vectors_of(parts);
    int ssl_error = 0;
    ssize_t n =
        net_detail::write_vectors(pair.fd[0], nullptr, iov.data(), (int)iov.size(), &ssl_error);
    std::string all = joined(parts);
    ASSERT_EQ(n, (ssize_t)all.size());
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, all.size()), all);
}

TEST_F(SocketIo, ShortCountMeansTheSocketIsFull)
{
    TcpPair pair;
    std::string block(256 * 1024, 'x');
    struct iovec iov = {&block[0], block.size()};
    ssize_t total = 0;
    ssize_t n;
    int ssl_error = 0;
    // Bounded: the buffers hold a few megabytes at most.
    for (int i = 0; i < 1000; i++) {
        n = net_detail::write_vectors(pair.fd[0], nullptr, &iov, 1, &ssl_error);
        ASSERT_GE(n, 0);
        total += n;
        if (n < (ssize_t)block.size())
            break;
    }
    // Tells a loop that ended on a short count from one that ran out of rounds.
    ASSERT_LT(n, (ssize_t)block.size());
    // Nothing was read since: the socket takes nothing more.
    EXPECT_EQ(net_detail::write_vectors(pair.fd[0], nullptr, &iov, 1, &ssl_error), 0);
    // The same full socket is reported in two ways: write_vectors returns 0, a count of nothing
    // taken, while send_some returns -1 with EAGAIN.
    EXPECT_EQ(net_detail::send_some(pair.fd[0], nullptr, "y", 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The reader gets every byte taken.
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, (size_t)total).size(), (size_t)total);
}

TEST_F(SocketIo, PlainReadReportsNothingYetAndTheEnd)
{
    TcpPair pair;
    char buf[16];
    int ssl_error = 0;
    EXPECT_EQ(net_detail::read_some(pair.fd[0], nullptr, buf, sizeof buf, &ssl_error), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(net_detail::send_some(pair.fd[1], nullptr, "ab", 2), 2);
    shutdown(pair.fd[1], SHUT_WR);
    EXPECT_EQ(read_exactly(pair.fd[0], nullptr, 2), "ab");
    // The end of the stream may arrive after the two bytes; without this wait the read could still
    // report EAGAIN.
    ASSERT_TRUE(wait_readable(pair.fd[0]));
    EXPECT_EQ(net_detail::read_some(pair.fd[0], nullptr, buf, sizeof buf, &ssl_error), 0);
    EXPECT_EQ(ssl_error, 0);
}

TEST_F(SocketIo, TlsWritesGatheredVectorsIntact)
{
    TlsPair tls;
    ASSERT_TRUE(tls.handshake());
    // Many small blocks (gathered into records), one block larger than a
    // record (written in place), small ones again.
    std::vector<std::string> parts;
    for (int i = 0; i < 3000; i++)
        parts.push_back(std::to_string(i) + ";");
    // 100 bytes more than a multiple of TLS_RECORD, so the large block does not divide evenly
    // before the small ones resume.
    parts.push_back(std::string(3 * net_detail::TLS_RECORD + 100, 'L'));
    for (int i = 0; i < 50; i++)
        parts.push_back("tail" + std::to_string(i));
    std::vector<struct iovec> iov = vectors_of(parts);
    std::string all = joined(parts);
    int ssl_error = 0;
    ssize_t n = net_detail::write_vectors(tls.tcp.fd[0], tls.server, iov.data(), (int)iov.size(),
                                          &ssl_error);
    ASSERT_EQ(n, (ssize_t)all.size());
    EXPECT_EQ(read_exactly(tls.tcp.fd[1], tls.client, all.size()), all);
}

TEST_F(SocketIo, TlsReadReportsNothingYetTheEndAndBadRecords)
{
    {
        TlsPair tls;
        ASSERT_TRUE(tls.handshake());
        char buf[64];
        int ssl_error = 0;
        EXPECT_EQ(net_detail::read_some(tls.tcp.fd[0], tls.server, buf, sizeof buf, &ssl_error),
                  -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);

        ASSERT_EQ(net_detail::send_some(tls.tcp.fd[1], tls.client, "ping", 4), 4);
        EXPECT_EQ(read_exactly(tls.tcp.fd[0], tls.server, 4), "ping");

        // close_notify: the end of the stream, and the peer's own.
        SSL_shutdown(tls.client);
        ASSERT_TRUE(wait_readable(tls.tcp.fd[0]));
        ssl_error = 0;
        EXPECT_EQ(net_detail::read_some(tls.tcp.fd[0], tls.server, buf, sizeof buf, &ssl_error), 0);
        EXPECT_EQ(ssl_error, 0);
        EXPECT_TRUE(SSL_get_shutdown(tls.server) & SSL_RECEIVED_SHUTDOWN);
    }
    {
        // A FIN without close_notify after a record: the end of the stream
        // too, told apart by the shutdown state alone, with nothing left
        // on the error queue.
        TlsPair tls;
        ASSERT_TRUE(tls.handshake());
        ASSERT_EQ(net_detail::send_some(tls.tcp.fd[1], tls.client, "ping", 4), 4);
        ASSERT_EQ(shutdown(tls.tcp.fd[1], SHUT_WR), 0);
        EXPECT_EQ(read_exactly(tls.tcp.fd[0], tls.server, 4), "ping");
        ASSERT_TRUE(wait_readable(tls.tcp.fd[0]));
        char buf[64];
        int ssl_error = 0;
        EXPECT_EQ(net_detail::read_some(tls.tcp.fd[0], tls.server, buf, sizeof buf, &ssl_error), 0);
        EXPECT_EQ(ssl_error, 0);
        EXPECT_FALSE(SSL_get_shutdown(tls.server) & SSL_RECEIVED_SHUTDOWN);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    {
        TlsPair tls;
        ASSERT_TRUE(tls.handshake());
        // Bytes that are no TLS record.
        const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(tls.tcp.fd[1], junk, sizeof junk - 1, 0), (ssize_t)sizeof junk - 1);
        ASSERT_TRUE(wait_readable(tls.tcp.fd[0]));
        char buf[64];
        int ssl_error = 0;
        EXPECT_EQ(net_detail::read_some(tls.tcp.fd[0], tls.server, buf, sizeof buf, &ssl_error),
                  -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(ssl_error, SSL_ERROR_SSL);
    }
}

TEST_F(SocketIo, TlsStatusNamesEachOutcome)
{
    // A handshake against a peer that speaks plain text: TLS fails.
    TcpPair tcp;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.fd[1]);
    SSL_set_connect_state(ssl);

    // SSL_get_error also looks at the thread's OpenSSL error queue, so an entry left by an earlier
    // call could turn a plain wait into a failure. The queue and errno are therefore cleared
    // before each handshake step that is judged.
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl);
    int error = 0;
    // The first step sends the ClientHello and then has no answer to read.
    EXPECT_EQ(net_detail::tls_status(ssl, ret, &error), net_detail::TLS_WANT_READ);
    EXPECT_EQ(error, SSL_ERROR_WANT_READ);

    const char plain[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(tcp.fd[0], plain, sizeof plain - 1, 0), (ssize_t)sizeof plain - 1);
    ASSERT_TRUE(wait_readable(tcp.fd[1]));
    ERR_clear_error();
    errno = 0;
    ret = SSL_do_handshake(ssl);
    EXPECT_EQ(net_detail::tls_status(ssl, ret, &error), net_detail::TLS_FAILED);
    EXPECT_EQ(error, SSL_ERROR_SSL);
    SSL_free(ssl);

    // The peer's end of stream in the middle of a handshake, with and
    // without an errno from the socket.
    ssl = SSL_new(ctx);
    TcpPair other;
    SSL_set_fd(ssl, other.fd[1]);
    SSL_set_connect_state(ssl);
    ERR_clear_error();
    errno = 0;
    // Sends the ClientHello, so that the close below falls in the middle of the handshake; the
    // result is not needed.
    SSL_do_handshake(ssl);
    close(other.fd[0]);
    // Keeps ~TcpPair from closing the number again, which may by then belong to another
    // descriptor.
    other.fd[0] = -1;
    ASSERT_TRUE(wait_readable(other.fd[1]));
    ERR_clear_error();
    errno = 0;
    ret = SSL_do_handshake(ssl);
    // What error holds depends on the status: an errno for TLS_SYS_ERROR, an SSL_get_error code
    // for the other outcomes checked here.
    net_detail::TlsStatus status = net_detail::tls_status(ssl, ret, &error);
    // The peer closed with our ClientHello unread: a reset (an errno) or
    // the end of the stream, as the kernel saw it.
    if (status == net_detail::TLS_SYS_ERROR)
        EXPECT_EQ(error, ECONNRESET);
    else {
        EXPECT_EQ(status, net_detail::TLS_CLOSED);
        EXPECT_EQ(error, SSL_ERROR_SYSCALL);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

namespace
{

// A file of size bytes that differ from position to position, open with
// flags, in a new temporary directory; both go away with the object.
struct TempFile
{
    morvel_test::TempDir dir;
    std::string content;
    int fd = -1;

    TempFile(size_t size, int flags) : content(size, '\0')
    {
        unsigned x = 7;
        for (size_t i = 0; i < size; i++) {
            x = x * 1103515245u + 12345u;
            content[i] = (char)(x >> 16);
        }
        std::string path = dir.write("data", content);
        if (!path.empty())
            fd = open(path.c_str(), flags);
    }

    ~TempFile()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

TEST_F(SocketIo, SendFileSendsTheFilesBytesFromTheOffsetOn)
{
    TcpPair pair;
    TempFile file(100000, O_RDONLY);
    ASSERT_GE(file.fd, 0);

    off_t offset = 5;
    EXPECT_EQ(net_detail::send_file(pair.fd[0], file.fd, &offset, 1000), 1000);
    EXPECT_EQ(offset, 1005);
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, 1000), file.content.substr(5, 1000));

    // Near the end: what is left, then 0 for the end of the file.
    offset = 100000 - 10;
    EXPECT_EQ(net_detail::send_file(pair.fd[0], file.fd, &offset, 100), 10);
    EXPECT_EQ(net_detail::send_file(pair.fd[0], file.fd, &offset, 100), 0);
    EXPECT_EQ(offset, 100000);
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, 10), file.content.substr(100000 - 10));

    // Memory sent as more to come, then the file: all of it arrives, in
    // order.
    std::vector<std::string> parts = {"HTTP/1.1 200 OK\r\n", "Content-Length: 300\r\n\r\n"};
    std::vector<struct iovec> iov = vectors_of(parts);
    std::string all = joined(parts);
    EXPECT_EQ(net_detail::write_vectors_more(pair.fd[0], iov.data(), (int)iov.size()),
              (ssize_t)all.size());
    // Nothing is read before the file part is sent, as the kernel may hold back bytes announced as
    // having more to follow. 40 bytes of header and 300 of file make 340.
    offset = 0;
    EXPECT_EQ(net_detail::send_file(pair.fd[0], file.fd, &offset, 300), 300);
    EXPECT_EQ(read_exactly(pair.fd[1], nullptr, all.size() + 300),
              all + file.content.substr(0, 300));
}

TEST_F(SocketIo, SendFileTellsAFullSocketAndAFileItCannotRead)
{
    TcpPair pair;
    // 16 MiB, far more than the buffers asked for, so the socket fills before the file ends.
    TempFile file(16 << 20, O_RDONLY);
    ASSERT_GE(file.fd, 0);

    // Nothing is read: the socket fills, and then takes nothing more.
    off_t offset = 0;
    ssize_t n = 0;
    for (int i = 0; i < 1000 && offset < (off_t)file.content.size(); i++) {
        n = net_detail::send_file(pair.fd[0], file.fd, &offset, file.content.size() - offset);
        if (n < 0)
            break;
        // 0 would mean the end of the file, which cannot be reached while offset is below its
        // size.
        ASSERT_GT(n, 0);
    }
    ASSERT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_LT(offset, (off_t)file.content.size());
    // After EAGAIN, offset must equal the bytes the socket really took. Comparing inside
    // EXPECT_TRUE avoids printing megabytes on a mismatch, and the read empties the socket, so the
    // next failure can be put down to the file.
    EXPECT_TRUE(read_exactly(pair.fd[1], nullptr, offset) == file.content.substr(0, offset));

    TempFile wronly(100, O_WRONLY);
    ASSERT_GE(wronly.fd, 0);
    offset = 0;
    // The file's descriptor is not open for reading: the error is EBADF rather than EAGAIN, and
    // the offset stays put.
    EXPECT_EQ(net_detail::send_file(pair.fd[0], wronly.fd, &offset, 100), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(offset, 0);
}
