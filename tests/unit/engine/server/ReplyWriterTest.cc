#include "server/detail/ReplyWriter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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
