#include "TestPeer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace
{

// Limit on unparsed bytes in a connection's buffer, 16 MiB. fill fails beyond it, which makes
// read_request fail and serve drop the connection.
constexpr size_t MaxRequestBytes = 16 << 20;

bool iequal(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs at both ends and keeps those inside: for "  a b " b is 2 and e is 4, so
// substr(2, 3) gives "a b". A blank string has no first position and yields "".
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

std::vector<std::string> TestPeer::Request::values(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (iequal(h.first, name))
            out.push_back(h.second);
    }
    return out;
}

std::string TestPeer::Request::header(const std::string& name) const
{
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
}

// Loops because one write may take just part of the data. off moves only after a successful write,
// so a retry passes the same buffer and length, as SSL_write requires. Empty data writes nothing
// and reports whether the connection is still open.
bool TestPeer::Connection::send(const std::string& data)
{
    size_t off = 0;
    while (fd_ >= 0 && off < data.size()) {
        ssize_t n;
        if (ssl_) {
            n = SSL_write(ssl_, data.data() + off, int(data.size() - off));
            if (n <= 0) {
                int err = SSL_get_error(ssl_, int(n));
                if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
                    continue;
                return false;
            }
        } else {
            n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
        }
        off += size_t(n);
    }
    return fd_ >= 0;
}

void TestPeer::Connection::close()
{
    if (ssl_)
        SSL_shutdown(ssl_);
    close_without_notify();
}

void TestPeer::Connection::close_without_notify()
{
    if (fd_ < 0)
        return;
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
}

void TestPeer::Connection::reset()
{
    if (fd_ < 0)
        return;
    // Linger on with a zero timeout makes close discard unsent data and send RST. SSL_shutdown is
    // left out so that a TLS client sees the connection break without a close_notify.
    struct linger lg = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
}

TestPeer::TestPeer(Script script, const std::string& cert_file, const std::string& key_file) :
    script_(std::move(script))
{
    // Process-wide, because SSL_write has no counterpart to the MSG_NOSIGNAL used for plain sends;
    // a vanished client would otherwise kill the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!cert_file.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            abort();
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname then reads
    // the choice back into addr.
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listen_fd_, 512) != 0 ||
        getsockname(listen_fd_, (struct sockaddr *)&addr, &len) != 0)
        abort();
    port_ = ntohs(addr.sin_port);
    // Started last, when the listening socket and ctx_ are ready for the new thread. Starting it
    // in the body also means that members declared after acceptor_, such as mutex_, already exist.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestPeer::~TestPeer()
{
    // The acceptor goes first, so no worker can be added once workers_ is taken. A script that
    // blocks delays destruction, since its worker is joined too.
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        // The threads are joined outside this lock: a worker may still need mutex_ to record a
        // request, and joining it while holding the mutex would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    ::close(listen_fd_);
    if (ctx_)
        SSL_CTX_free(ctx_);
}

std::string TestPeer::url(const std::string& path) const
{
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TestPeer::Request> TestPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// n counts requests since the peer started, not new ones, so the call returns at once if enough
// have arrived. On timeout the result is the condition's final value.
bool TestPeer::wait_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return requests_.size() >= n; });
}

std::vector<TestPeer::TlsAccept> TestPeer::tls_accepts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tls_accepts_;
}

bool TestPeer::wait_tls_accepts(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return tls_accepts_.size() >= n; });
}

void TestPeer::accept_loop()
{
    while (!stop_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Short receive timeouts let every worker notice stop_.
        struct timeval tv = {0, 20 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Numbers connections from 0 in accept order. The count rises before any handshake, so
        // connections() includes those whose handshake fails later.
        int index = accepted_++;
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished threads stay in workers_ until the destructor joins them.
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

bool TestPeer::fill(Connection& conn, std::string& buf)
{
    char chunk[16384];
    // A receive timeout shows up as EAGAIN on a plain socket and as SSL_ERROR_WANT_READ under TLS;
    // both come back here, where stop_ is checked again.
    while (!stop_ && !conn.closed()) {
        ssize_t n;
        if (conn.ssl_) {
            n = SSL_read(conn.ssl_, chunk, sizeof chunk);
            if (n <= 0) {
                int err = SSL_get_error(conn.ssl_, int(n));
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                    continue;
                return false;
            }
        } else {
            n = recv(conn.fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
        }
        buf.append(chunk, size_t(n));
        return buf.size() <= MaxRequestBytes;
    }
    return false;
}

// Takes one request off the front of buf and leaves later bytes there, so pipelined requests are
// served in turn. False means that the connection ended, the peer is stopping, the buffer grew too
// large or the request line is malformed.
bool TestPeer::read_request(Connection& conn, std::string& buf, Request& req)
{
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(conn, buf))
            return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    // The URI lies between the first and last space. "GET /a HTTP/1.1" gives a = 3 and b = 6, so
    // the URI is substr(4, 2), "/a". A line with a single space has a == b and is refused.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b)
        return false;
    req.method = line.substr(0, a);
    req.uri = line.substr(a + 1, b - a - 1);
    req.version = line.substr(b + 1);
    while (pos != std::string::npos) {
        // The blank line was cut off with the terminator, so the last header has no line break
        // after it; next is then npos and the header runs to the end of head.
        size_t next = head.find("\r\n", pos + 2);
        std::string h =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = h.find(':');
        if (colon != std::string::npos)
            req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        pos = next;
    }

    if (iequal(req.header("Transfer-Encoding"), "chunked")) {
        // Chunks up to the zero chunk and its (empty) trailer.
        size_t at = 0;
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n", at)) == std::string::npos) {
                if (!fill(conn, buf))
                    return false;
            }
            size_t size = strtoul(buf.c_str() + at, nullptr, 16);
            // Size line, its line break, the data and the closing line break. For
            // "3\r\nabc\r\n0\r\n\r\n" the first chunk has eol = 1 and need = 1 + 2 + 3 + 2 = 8;
            // the zero chunk has eol = 9 and need = 13, so the body is 13 bytes.
            size_t need = eol + 2 + size + 2;
            while (buf.size() < need) {
                if (!fill(conn, buf))
                    return false;
            }
            at = need;
            if (size == 0)
                break;
        }
        req.body = buf.substr(0, at);
        buf.erase(0, at);
        return true;
    }
    std::string cl = req.header("Content-Length");
    size_t length = cl.empty() ? 0 : strtoul(cl.c_str(), nullptr, 10);
    while (buf.size() < length) {
        if (!fill(conn, buf))
            return false;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
}

void TestPeer::serve(int fd, int index)
{
    Connection conn;
    conn.fd_ = fd;
    if (ctx_) {
        conn.ssl_ = SSL_new(ctx_);
        SSL_set_fd(conn.ssl_, fd);
        TlsAccept accept;
        accept.connection = index;
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so leftovers from an earlier
            // call could distort its answer.
            ERR_clear_error();
            int ret = SSL_accept(conn.ssl_);
            if (ret == 1) {
                accept.done = true;
                break;
            }
            int err = SSL_get_error(conn.ssl_, ret);
            if (stop_ || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
                // OpenSSL reports a received alert as a reason code of its
                // own, offset from the alert's number.
                unsigned long e = ERR_peek_error();
                int reason = ERR_GET_REASON(e);
                // An unknown_ca alert, number 48, arrives as reason 1048 and is stored as 48.
                // Failures without an alert, or a stop in mid-handshake, leave alert at -1.
                if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET &&
                    reason < SSL_AD_REASON_OFFSET + 256)
                    accept.alert = reason - SSL_AD_REASON_OFFSET;
                break;
            }
        }
        // Read after failed handshakes too, so a test can see the name a client asked for before
        // it gave up.
        const char *name = SSL_get_servername(conn.ssl_, TLSEXT_NAMETYPE_host_name);
        accept.server_name = name ? name : "";
        ERR_clear_error();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tls_accepts_.push_back(accept);
        }
        cond_.notify_all();
        if (!accept.done) {
            conn.close();
            return;
        }
    }
    if (!greeting_.empty())
        conn.send(greeting_);
    // Lives as long as the connection, because bytes read beyond one request belong to the next.
    std::string buf;
    for (int n = 0; !conn.closed() && !stop_; n++) {
        Request req;
        req.connection = index;
        req.index = n;
        if (!read_request(conn, buf, req))
            break;
        {
            // Recorded before the script runs, so a test that has seen the response also finds the
            // request in requests(). The lock ends before the script is called, which may
            // therefore call requests() itself.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        cond_.notify_all();
        script_(req, conn);
    }
    // Does nothing if the script has already closed or reset the connection.
    conn.close();
}

// extra_headers must end each of its lines with "\r\n", because the blank line follows directly.
// response(200, "hi") gives "HTTP/1.1 200 Status\r\nContent-Length: 2\r\n\r\nhi".
std::string TestPeer::response(int code, const std::string& body, const std::string& extra_headers)
{
    return "HTTP/1.1 " + std::to_string(code) +
           " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "\r\n" + body;
}
