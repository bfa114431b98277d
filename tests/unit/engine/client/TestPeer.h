#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 peer on 127.0.0.1 (free port), plain or TLS, for
// client tests. Each accepted connection gets its own thread, which reads
// requests (header block plus a Content-Length or chunked body) and hands
// each to the script together with the connection, so a test can answer,
// stay silent, close or reset at any point. Whatever the script does not
// close stays open for the next request (keep-alive).
class TestPeer
{
public:
    struct Request
    {
        int connection = 0; // 0 for the first accepted connection
        int index = 0;      // index of the request on its connection
        std::string method, uri, version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body; // as received (chunked framing kept)

        // Values of a header (case-insensitive name), in order.
        std::vector<std::string> values(const std::string& name) const;
        // The first value, "" when absent.
        std::string header(const std::string& name) const;
    };

    class Connection
    {
    public:
        // Writes all of data (blocking); false when the peer is gone.
        bool send(const std::string& data);
        // Closes cleanly (FIN; over TLS close_notify first).
        void close();
        // Closes with a FIN and, over TLS, no close_notify: the end a third
        // party forging a FIN would make.
        void close_without_notify();
        // Closes with RST (SO_LINGER 0).
        void reset();
        bool closed() const { return fd_ < 0; }

    private:
        friend class TestPeer;
        int fd_ = -1;
        SSL *ssl_ = nullptr;
    };

    using Script = std::function<void(const Request&, Connection&)>;

    // TLS when cert_file and key_file (PEM) are given (tests/support's
    // TempCa issues them).
    explicit TestPeer(Script script, const std::string& cert_file = "",
                      const std::string& key_file = "");
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Bytes sent on every new connection before anything is read (a plain
    // peer only); set before the first connection.
    void set_greeting(const std::string& greeting) { greeting_ = greeting; }

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:port" (or https).
    std::string url(const std::string& path = "/") const;

    int connections() const { return accepted_.load(); }
    std::vector<Request> requests() const;
    // Waits (at most timeout_ms) until n requests have arrived.
    bool wait_requests(size_t n, int timeout_ms) const;

    // What a TLS peer saw of one connection's handshake.
    struct TlsAccept
    {
        int connection = 0;
        bool done = false;       // the handshake completed
        std::string server_name; // the client's SNI, "" when it sent none
        // When the handshake failed because the client sent an alert: its
        // TLS alert number (SSL_AD_UNKNOWN_CA ...); else -1.
        int alert = -1;
    };
    // One entry per connection whose handshake has ended, in that order.
    std::vector<TlsAccept> tls_accepts() const;
    // Waits (at most timeout_ms) until n handshakes have ended.
    bool wait_tls_accepts(size_t n, int timeout_ms) const;

    // A response with a Content-Length body.
    static std::string response(int code, const std::string& body,
                                const std::string& extra_headers = "");

private:
    void accept_loop();
    void serve(int fd, int index);
    // Reads at least one more byte into buf; false at close, error or stop.
    bool fill(Connection& conn, std::string& buf);
    bool read_request(Connection& conn, std::string& buf, Request& req);

    Script script_;
    std::string greeting_;
    SSL_CTX *ctx_ = nullptr;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<Request> requests_;
    std::vector<TlsAccept> tls_accepts_;
    std::vector<std::thread> workers_;
};
