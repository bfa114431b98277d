/*
 * Client-side helpers for server tests: they open loopback connections, send raw bytes, cut HTTP
 * responses out of the stream and wait for conditions. Waits for incoming data turn a timeout into
 * one fixed deadline, so many small reads cannot stretch it. Response text is passed around whole,
 * head and body together, and header_of and body_of pick it apart. On a connection with several
 * requests in flight, the caller hands the same leftover string to successive read_response calls.
 */
#include "ServerTestUtil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include "workflow/WFServer.h"

namespace server_test
{

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever". Past the deadline it
// gives 0, which still picks up data that has already arrived.
static int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

// Gives 0 when the server has no address to report. The storage type has room for either address
// family, and the port is converted from network byte order.
unsigned short port_of(const WFServerBase& server)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (server.get_listen_addr((struct sockaddr *)&ss, &len) < 0)
        return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
    return ntohs(((struct sockaddr_in *)&ss)->sin_port);
}

// Returns a blocking socket that the caller must close, or -1.
int connect_to(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Five seconds for a single send or receive, so a server that stops responding fails the test
    // instead of hanging it.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sin, sizeof sin) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process. A send may also take only part of the data, hence the offset.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        off += n;
    }
    return true;
}

// Reads more bytes into buf; false on EOF, error or deadline.
static bool read_more(int fd, std::string& buf, Clock::time_point deadline)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int ms = remaining_ms(deadline);
    if (poll(&pfd, 1, ms) <= 0)
        return false;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0)
        return false;
    buf.append(tmp, n);
    return true;
}

// Returns one complete response, or an empty string if the stream ends or the deadline passes
// first. The body stays as it came, chunk framing included.
std::string read_response(int fd, std::string *leftover, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string buf;
    if (leftover)
        buf.swap(*leftover);

    size_t head_end;
    // Searches from the start after each read, so an end mark split across two reads is still
    // found.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buf, deadline))
            return "";
    }
    head_end += 4;
    std::string head = buf.substr(0, head_end);

    // The head alone is the whole response for 1xx, 204 and 304, and also when neither chunked
    // coding nor a Content-Length is given.
    size_t total = head_end;
    // The code follows "HTTP/1.1 ", which is 9 characters long.
    int code = atoi(head.c_str() + (head.size() > 9 ? 9 : 0));
    std::string te = header_of(head, "Transfer-Encoding");
    std::string cl = header_of(head, "Content-Length");
    bool head_only = code / 100 == 1 || code == 204 || code == 304;
    if (!head_only && strcasecmp(te.c_str(), "chunked") == 0) {
        // Walk the chunks to find the end.
        size_t pos = head_end;
        // For "5\r\nhello\r\n0\r\n\r\n", counting from the body's start: size 5 moves pos to 3,
        // then past the data and its line end to 10. There size 0 moves pos to 13, where the empty
        // line sets the end at 15.
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
                if (!read_more(fd, buf, deadline))
                    return "";
            }
            size_t size = strtoul(buf.c_str() + pos, nullptr, 16);
            pos = eol + 2;
            if (size == 0) {
                // Trailers end with an empty line.
                size_t end;
                while ((end = buf.find("\r\n", pos)) == std::string::npos) {
                    if (!read_more(fd, buf, deadline))
                        return "";
                }
                if (end == pos) {
                    total = end + 2;
                    break;
                }
                pos = end + 2;
                continue;
            }
            while (buf.size() < pos + size + 2) {
                if (!read_more(fd, buf, deadline))
                    return "";
            }
            pos += size + 2;
        }
    } else if (!head_only && !cl.empty()) {
        total = head_end + strtoul(cl.c_str(), nullptr, 10);
        while (buf.size() < total) {
            if (!read_more(fd, buf, deadline))
                return "";
        }
    }

    // What lies past this response belongs to the next one; without leftover it is dropped.
    if (leftover)
        *leftover = buf.substr(total);
    return buf.substr(0, total);
}

// Sets closed on end of stream and on a receive error such as a reset; it stays false when time
// runs out. The bytes read so far are returned in either case.
std::string read_until_close(int fd, int timeout_ms, bool *closed)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string buf;
    *closed = false;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ms = remaining_ms(deadline);
        if (poll(&pfd, 1, ms) <= 0)
            return buf;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *closed = true;
            return buf;
        }
        buf.append(tmp, n);
    }
}

// True only if the connection closed in time without sending a single byte.
bool closes_within(int fd, int timeout_ms)
{
    bool closed;
    std::string got = read_until_close(fd, timeout_ms, &closed);
    return closed && got.empty();
}

std::string body_of(const std::string& response)
{
    size_t pos = response.find("\r\n\r\n");
    return pos == std::string::npos ? "" : response.substr(pos + 4);
}

// Names match without regard to case and the first match wins. A missing header and an empty value
// both give an empty string.
std::string header_of(const std::string& response, const std::string& name)
{
    size_t pos = response.find("\r\n");
    size_t end = response.find("\r\n\r\n");
    while (pos != std::string::npos && pos < end) {
        size_t line = pos + 2;
        size_t eol = response.find("\r\n", line);
        if (eol == std::string::npos)
            break;
        size_t colon = response.find(':', line);
        // The length test keeps a name from matching a longer header that merely starts with it.
        if (colon != std::string::npos && colon < eol && colon - line == name.size() &&
            strncasecmp(response.c_str() + line, name.c_str(), name.size()) == 0) {
            size_t v = colon + 1;
            while (v < eol && response[v] == ' ')
                v++;
            return response.substr(v, eol - v);
        }
        pos = eol;
    }
    return "";
}

// Tests pred before looking at the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs cmd through the shell and returns its exit status, or -1 if it could not be started or was
// ended by a signal. Only standard output is captured.
int run_command(const std::string& cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    if (out)
        out->clear();
    // Reads to the end even when out is null, so the command cannot block on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out)
            out->append(buf, n);
    }
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace server_test
