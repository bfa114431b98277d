#include "workflow/WFHttpServer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineSettings.h"
#include "ServerTestUtil.h"
#include "TempCert.h"
#include "TempDir.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"

// Replies whose bodies are stretches of files, through a real server to
// real clients (curl, raw and TLS sockets), plain and over TLS. One event
// loop serves every connection of this program, so a connection that
// holds its loop would keep the others waiting.

using morvel_test::TempDir;
using namespace server_test;

namespace
{

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) { s->poller_threads = 1; });

constexpr size_t MiB = 1 << 20;
constexpr size_t SMALL_SIZE = 5000;
constexpr size_t SPARSE_SIZE = 200 * MiB;
// The big region: from past the first megabyte to a few bytes before the
// end of the sparse file, over all of its markers but the first.
constexpr off_t BIG_OFFSET = MiB + 17;
constexpr size_t BIG_SIZE = SPARSE_SIZE - BIG_OFFSET - 3;

// The directory the handler opens files in.
std::string files_dir;

// How each region reply's task ended, by request-URI.
struct Outcomes
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::pair<int, int>>> list;

    void add(const std::string& uri, int state, int error)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back({uri, {state, error}});
        }
        cv.notify_all();
    }

    // {state, error} of uri's task once it has ended, or {-1, -1}.
    std::pair<int, int> wait(const std::string& uri, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::pair<int, int> found = {-1, -1};
        cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (auto& item : list) {
                if (item.first == uri) {
                    found = item.second;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
} outcomes;

// "/r/FILE/OFFSET/SIZE" answers "BEGIN\n", that region of the file in
// files_dir, "END\n"; "/x/FILE/OFFSET/SIZE" the region alone;
// "/n/STATUS/FILE/OFFSET/SIZE" as "/r/" with that status; "/m/TEXT" the
// text. A query after the size is ignored (it tells requests apart). The
// file is closed, and the task's end noted, in the task's callback.
void handler(WFHttpTask *task)
{
    protocol::HttpRequest *req = task->get_req();
    protocol::HttpResponse *resp = task->get_resp();
    std::string uri = req->get_request_uri();
    if (uri.compare(0, 3, "/m/") == 0) {
        resp->append_output_body(uri.substr(3));
        return;
    }

    char kind = 'r';
    int status = 200;
    char name[64];
    long long offset;
    size_t size;
    if (sscanf(uri.c_str(), "/n/%d/%63[^/]/%lld/%zu", &status, name, &offset, &size) != 4 &&
        (sscanf(uri.c_str(), "/%c/%63[^/]/%lld/%zu", &kind, name, &offset, &size) != 4 ||
         (kind != 'r' && kind != 'x'))) {
        protocol::HttpUtil::set_response_status(resp, 400);
        return;
    }
    int fd = open((files_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        protocol::HttpUtil::set_response_status(resp, 404);
        return;
    }
    protocol::HttpUtil::set_response_status(resp, status);
    if (kind == 'r')
        resp->append_output_body("BEGIN\n");
    resp->append_output_body_file(fd, offset, size);
    if (kind == 'r')
        resp->append_output_body("END\n");
    task->set_callback([fd, uri](WFHttpTask *t) {
        close(fd);
        outcomes.add(uri, t->get_state(), t->get_error());
    });
}

// The bytes a reader must get: memory, and stretches of files read when
// compared. Matched as they arrive, so that hundreds of megabytes need no
// copy in memory.
class Expected
{
public:
    Expected& mem(const std::string& s)
    {
        pieces_.push_back({s, -1, 0, s.size()});
        size_ += s.size();
        return *this;
    }

    Expected& file(int fd, off_t offset, size_t size)
    {
        pieces_.push_back({"", fd, offset, size});
        size_ += size;
        return *this;
    }

    size_t size() const { return size_; }
    size_t fed() const { return fed_; }
    // Every byte fed so far matched.
    bool ok() const { return ok_; }
    bool complete() const { return ok_ && fed_ == size_; }

    void feed(const char *data, size_t n)
    {
        while (ok_ && n > 0) {
            if (piece_ == pieces_.size()) {
                ok_ = false;
                break;
            }
            const Piece& p = pieces_[piece_];
            size_t take = p.size - at_;
            if (take > n)
                take = n;
            if (take > MiB)
                take = MiB;
            if (p.fd < 0)
                ok_ = memcmp(p.mem.data() + at_, data, take) == 0;
            else {
                scratch_.resize(take);
                ok_ = pread(p.fd, &scratch_[0], take, p.offset + (off_t)at_) == (ssize_t)take &&
                      memcmp(scratch_.data(), data, take) == 0;
            }
            if (!ok_)
                break;
            data += take;
            n -= take;
            fed_ += take;
            at_ += take;
            if (at_ == p.size) {
                piece_++;
                at_ = 0;
            }
        }
        if (!ok_ && first_bad_ == (size_t)-1)
            first_bad_ = fed_;
    }

    // Where the first difference was, for failure messages.
    size_t first_bad() const { return first_bad_; }

private:
    struct Piece
    {
        std::string mem;
        int fd;
        off_t offset;
        size_t size;
    };
    std::vector<Piece> pieces_;
    size_t size_ = 0;
    size_t piece_ = 0;
    size_t at_ = 0;
    size_t fed_ = 0;
    bool ok_ = true;
    size_t first_bad_ = (size_t)-1;
    std::string scratch_;
};

// A client connection, plain or TLS, on a blocking socket whose reads and
// writes give up after 5 s.
class Conn
{
public:
    Conn(unsigned short port, bool tls)
    {
        fd_ = connect_to(port);
        if (fd_ < 0 || !tls)
            return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            close(fd_);
            fd_ = -1;
        }
    }

    ~Conn()
    {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
    }

    bool ok() const { return fd_ >= 0; }

    bool send(const std::string& data)
    {
        if (!ssl_)
            return send_all(fd_, data);
        return SSL_write(ssl_, data.data(), (int)data.size()) == (int)data.size();
    }

    // Bytes read (at most max), 0 at the end of the stream, -1 on a
    // timeout or an error. Takes what an earlier read_head left first.
    ssize_t recv(char *buf, size_t max)
    {
        if (!left_.empty()) {
            size_t n = left_.size() < max ? left_.size() : max;
            memcpy(buf, left_.data(), n);
            left_.erase(0, n);
            return (ssize_t)n;
        }
        if (!ssl_)
            return ::recv(fd_, buf, max, 0);
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, (int)(max > 65536 ? 65536 : max));
        if (n > 0)
            return n;
        int error = SSL_get_error(ssl_, n);
        // A timeout shows as a read that wants to be retried.
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // The peer ended TLS with close_notify (rather than just closing).
    bool clean_close() const
    {
        return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    }

    // The next response's status line and headers, or "" on failure.
    std::string read_head()
    {
        std::string buf;
        buf.swap(left_);
        char tmp[16384];
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(tmp, sizeof tmp);
            if (n <= 0)
                return "";
            buf.append(tmp, n);
        }
        left_ = buf.substr(end + 4);
        return buf.substr(0, end + 4);
    }

    // Feeds up to size bytes to expected, stopping at the first
    // difference, the end of the stream or a timeout; the count read.
    size_t read_into(Expected& expected, size_t size)
    {
        char buf[65536];
        size_t got = 0;
        while (got < size && expected.ok()) {
            size_t want = size - got < sizeof buf ? size - got : sizeof buf;
            ssize_t n = recv(buf, want);
            if (n <= 0)
                break;
            expected.feed(buf, (size_t)n);
            got += (size_t)n;
        }
        return got;
    }

    // One whole response whose body, framed by Content-Length, is
    // matched against body (a HEAD or 304 reply has none on the wire);
    // its head.
    std::string response(Expected& body, bool bodiless = false)
    {
        std::string head = read_head();
        if (head.empty())
            return "";
        size_t length = bodiless ? 0 : strtoull(header_of(head, "Content-Length").c_str(), 0, 10);
        read_into(body, length);
        return head;
    }

    int fd() const { return fd_; }

    // Closes the socket with a reset, as a client that gives up does.
    void reset()
    {
        struct linger lg = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string left_;
};

std::string get(const std::string& uri, const char *method = "GET")
{
    return std::string(method) + " " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string region_uri(const char *file, off_t offset, size_t size, char kind = 'r')
{
    return std::string("/") + kind + "/" + file + "/" + std::to_string(offset) + "/" +
           std::to_string(size);
}

bool have_curl()
{
    return run_command("command -v curl >/dev/null 2>&1", nullptr) == 0;
}

class FileRegionReply : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->ok());
        files_dir = dir_->path();

        // "small": bytes that differ from position to position.
        std::string small(SMALL_SIZE, '\0');
        unsigned x = 11;
        for (char& c : small) {
            x = x * 1103515245u + 12345u;
            c = (char)(x >> 16);
        }
        int fd = open(path("small").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, small.data(), small.size()), (ssize_t)small.size());
        close(fd);

        // "sparse": mostly holes, with markers that a shifted or repeated
        // stretch would misplace.
        fd = open(path("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(ftruncate(fd, SPARSE_SIZE), 0);
        const off_t marks[] = {0, BIG_OFFSET + 3, 64 * MiB + 3, 150 * MiB, SPARSE_SIZE - 8};
        for (size_t i = 0; i < sizeof marks / sizeof marks[0]; i++) {
            std::string m = "marker-" + std::to_string(i);
            ASSERT_EQ(pwrite(fd, m.data(), m.size(), marks[i]), (ssize_t)m.size());
        }
        close(fd);

        small_fd_ = open(path("small").c_str(), O_RDONLY);
        sparse_fd_ = open(path("sparse").c_str(), O_RDONLY);

        cert_ = new TempCert;
        ASSERT_TRUE(cert_->ok);
        plain_ = new WFHttpServer(handler);
        tls_ = new WFHttpServer(handler);
        ASSERT_EQ(plain_->start(AF_INET, "127.0.0.1", 0), 0);
        ASSERT_EQ(tls_->start(AF_INET, "127.0.0.1", 0, cert_->cert.c_str(), cert_->key.c_str()), 0);
    }

    static void TearDownTestSuite()
    {
        if (plain_)
            plain_->stop();
        if (tls_)
            tls_->stop();
        delete plain_;
        delete tls_;
        delete cert_;
        plain_ = tls_ = nullptr;
        cert_ = nullptr;
        close(small_fd_);
        close(sparse_fd_);
        delete dir_;
        dir_ = nullptr;
    }

    static std::string path(const std::string& name) { return files_dir + "/" + name; }

    bool tls() const { return GetParam(); }
    WFHttpServer& server() { return tls() ? *tls_ : *plain_; }
    unsigned short port() { return port_of(server()); }
    std::string base()
    {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
    }

    static int small_fd_;
    static int sparse_fd_;
    static TempDir *dir_;
    static TempCert *cert_;
    static WFHttpServer *plain_;
    static WFHttpServer *tls_;
};

TempDir *FileRegionReply::dir_ = nullptr;
int FileRegionReply::small_fd_ = -1;
int FileRegionReply::sparse_fd_ = -1;
TempCert *FileRegionReply::cert_ = nullptr;
WFHttpServer *FileRegionReply::plain_ = nullptr;
WFHttpServer *FileRegionReply::tls_ = nullptr;

} // namespace

TEST_P(FileRegionReply, CurlGetsRegionRepliesOnOneConnection)
{
    if (!have_curl())
        GTEST_SKIP() << "curl not installed";

    // A small region, the big one, a HEAD of the big one, the small file
    // alone: one connection, each body byte for byte, the HEAD reply
    // without one (a body there would garble the reply after it).
    std::string w = " -w '[%{num_connects} %{http_code}]'";
    std::string cmd =
        "curl -sk --http1.1 -m 60" + w + " '" + base() + region_uri("small", 3, 4000) + "'" + w +
        " '" + base() + region_uri("sparse", BIG_OFFSET, BIG_SIZE) + "'" + " --next -sk -m 10 -I" +
        " -o /dev/null -w '[%{num_connects} %{http_code} %{size_download}]' '" + base() +
        region_uri("sparse", BIG_OFFSET, BIG_SIZE) + "'" + " --next -sk -m 10" + w + " '" + base() +
        region_uri("small", 0, SMALL_SIZE, 'x') + "'";
    Expected expected;
    expected.mem("BEGIN\n").file(small_fd_, 3, 4000).mem("END\n[1 200]");
    expected.mem("BEGIN\n").file(sparse_fd_, BIG_OFFSET, BIG_SIZE).mem("END\n[0 200]");
    expected.mem("[0 200 0]");
    expected.file(small_fd_, 0, SMALL_SIZE).mem("[0 200]");

    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0 && expected.ok())
        expected.feed(buf, n);
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(expected.complete()) << expected.fed() << " of " << expected.size()
                                     << " bytes, first difference at " << expected.first_bad();
}

TEST_P(FileRegionReply, PipelinedRepliesAfterRegionsArriveWholeAndInOrder)
{
    Conn c(port(), tls());
    ASSERT_TRUE(c.ok());
    // Sent at once: region replies, header-only ones (HEAD, 304) and
    // memory replies, the next request waiting in the server's buffer
    // each time a region is written.
    ASSERT_TRUE(c.send(get(region_uri("small", 0, 100)) + get("/m/one") +
                       get(region_uri("sparse", MiB, 8 * MiB)) +
                       get(region_uri("small", 0, 100), "HEAD") + get("/n/304/small/0/10") +
                       get(region_uri("small", 10, 20, 'x')) + get("/m/two")));

    struct Want
    {
        Expected body;
        bool bodiless = false; // HEAD, 304
    };
    std::vector<Want> wants(7);
    wants[0].body.mem("BEGIN\n").file(small_fd_, 0, 100).mem("END\n");
    wants[1].body.mem("one");
    wants[2].body.mem("BEGIN\n").file(sparse_fd_, MiB, 8 * MiB).mem("END\n");
    wants[3].bodiless = true;
    wants[4].bodiless = true;
    wants[5].body.file(small_fd_, 10, 20);
    wants[6].body.mem("two");
    const char *statuses[] = {"200", "200", "200", "200", "304", "200", "200"};
    // The Content-Length headers (a 304 states the body it leaves out).
    const size_t lengths[] = {110, 3, 8 * MiB + 10, 110, 20, 20, 3};

    for (size_t i = 0; i < wants.size(); i++) {
        SCOPED_TRACE(i);
        std::string head = c.response(wants[i].body, wants[i].bodiless);
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(head.substr(9, 3), statuses[i]);
        EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(lengths[i]));
        EXPECT_TRUE(wants[i].body.complete())
            << wants[i].body.fed() << " of " << wants[i].body.size();
    }
    // Nothing follows the last reply.
    EXPECT_TRUE(c.send(get("/m/three")));
    Expected three;
    three.mem("three");
    c.response(three);
    EXPECT_TRUE(three.complete());
}

TEST_P(FileRegionReply, AFileShorterThanItsRegionEndsTheReplyShort)
{
    // A region that runs past the end of the file: the bytes there are,
    // then the connection closes; the task fails with EIO.
    {
        std::string uri = region_uri("small", 100, 50000) + "?past-end-" + (tls() ? "tls" : "");
        Conn c(port(), tls());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(get(uri)));
        std::string head = c.read_head();
        EXPECT_EQ(header_of(head, "Content-Length"), "50010");
        Expected body;
        body.mem("BEGIN\n").file(small_fd_, 100, SMALL_SIZE - 100);
        EXPECT_EQ(c.read_into(body, 50010), body.size());
        EXPECT_TRUE(body.complete());
        char extra;
        EXPECT_EQ(c.recv(&extra, 1), 0); // closed, nothing in place of the rest
        EXPECT_FALSE(c.clean_close());
        EXPECT_EQ(outcomes.wait(uri, 5000), std::make_pair((int)WFT_STATE_SYS_ERROR, EIO));
    }

    // A file cut short after the reply was made, before the client reads:
    // the part that is left arrives, nothing after it.
    {
        const size_t size = 64 * MiB, cut = 32 * MiB;
        std::string name = std::string("cut-") + (tls() ? "tls" : "plain");
        int fd = open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (size_t off = 0; off < size; off += MiB) {
            std::string m = "mark" + std::to_string(off);
            ASSERT_EQ(pwrite(fd, m.data(), m.size(), off), (ssize_t)m.size());
        }

        std::string uri = region_uri(name.c_str(), 0, size);
        Conn c(port(), tls());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(get(uri)));
        // The reply is on its way once its first bytes are: the socket
        // buffers hold a few megabytes of it, far from the cut.
        struct pollfd pfd = {c.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ASSERT_EQ(ftruncate(fd, cut), 0);

        std::string head = c.read_head();
        EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(size + 10));
        Expected body;
        body.mem("BEGIN\n").file(fd, 0, cut);
        EXPECT_EQ(c.read_into(body, size + 10), body.size());
        EXPECT_TRUE(body.complete()) << body.fed() << ", first difference at " << body.first_bad();
        char extra;
        EXPECT_EQ(c.recv(&extra, 1), 0);
        EXPECT_FALSE(c.clean_close());
        EXPECT_EQ(outcomes.wait(uri, 5000), std::make_pair((int)WFT_STATE_SYS_ERROR, EIO));
        close(fd);
        unlink(path(name).c_str());
    }

    // The server goes on serving.
    Conn c(port(), tls());
    ASSERT_TRUE(c.send(get(region_uri("small", 0, 10))));
    Expected body;
    body.mem("BEGIN\n").file(small_fd_, 0, 10).mem("END\n");
    EXPECT_FALSE(c.response(body).empty());
    EXPECT_TRUE(body.complete());
}

TEST_P(FileRegionReply, SlowAndFastReadersOfBigRegionsLeaveTheLoopToOthers)
{
    // A reader that takes a little now and then, a reader that takes all
    // as fast as it can, and meanwhile short requests on other
    // connections: all on the one loop.
    std::string slow_uri = region_uri("sparse", 0, SPARSE_SIZE) + "?slow";
    Conn slow(port(), tls());
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.send(get(slow_uri)));
    ASSERT_FALSE(slow.read_head().empty());
    Expected slow_body;
    slow_body.mem("BEGIN\n").file(sparse_fd_, 0, SPARSE_SIZE);

    std::atomic<bool> fast_done{false};
    Expected fast_body;
    fast_body.mem("BEGIN\n").file(sparse_fd_, BIG_OFFSET, BIG_SIZE).mem("END\n");
    std::thread fast([&] {
        Conn c(port(), tls());
        if (c.ok() && c.send(get(region_uri("sparse", BIG_OFFSET, BIG_SIZE))))
            c.response(fast_body);
        fast_done = true;
    });

    int served = 0;
    for (int round = 0; round < 40; round++) {
        EXPECT_EQ(slow.read_into(slow_body, 16 * 1024), 16u * 1024);
        Conn other(port(), tls());
        ASSERT_TRUE(other.ok());
        std::string text = "round" + std::to_string(round);
        ASSERT_TRUE(other.send(get("/m/" + text) + get(region_uri("small", round, 50, 'x'))));
        Expected a, b;
        a.mem(text);
        b.file(small_fd_, round, 50);
        EXPECT_FALSE(other.response(a).empty());
        EXPECT_FALSE(other.response(b).empty());
        served += a.complete() && b.complete();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(served, 40);
    EXPECT_TRUE(slow_body.ok());

    fast.join();
    EXPECT_TRUE(fast_done);
    EXPECT_TRUE(fast_body.complete()) << fast_body.fed() << " of " << fast_body.size();

    // The slow reader gives up: its reply fails, the server carries on.
    slow.reset();
    std::pair<int, int> end = outcomes.wait(slow_uri, 5000);
    EXPECT_EQ(end.first, WFT_STATE_SYS_ERROR);
    EXPECT_TRUE(end.second == ECONNRESET || end.second == EPIPE) << end.second;
    EXPECT_TRUE(wait_until([&] { return server().get_conn_count() == 0; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FileRegionReply, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });
