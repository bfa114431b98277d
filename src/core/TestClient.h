#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Whole, so that an nlohmann::json argument picks its own overload.
#include "base/Json.h"
#include "workflow/WFMemoryExchange.h"

namespace morvel
{

class HttpServer;

// One part of a multipart/form-data body (TestRequest::multipart): a field,
// or a file when filename is set.
struct TestFormPart
{
    std::string name;
    std::string value;
    std::string filename;
    std::string content_type;
};

// A request for TestClient, built up by chained calls and sent as the bytes
// wire() gives. Unless told otherwise it is HTTP/1.1 with "Host: localhost",
// and a body gets the Content-Length that counts it.
class TestRequest
{
public:
    // method and target go on the request line as they are ("GET",
    // "/users/7?full=1").
    TestRequest(std::string method, std::string target);

    // Adds a header line; several of one name are several lines, in order.
    // A Host, Content-Length or Transfer-Encoding given here replaces the
    // one the request would add itself.
    TestRequest& header(const std::string& name, const std::string& value);
    // The Host value; empty sends no Host line at all.
    TestRequest& host(const std::string& host);
    // Joined into one "Cookie: a=1; b=2" line.
    TestRequest& cookie(const std::string& name, const std::string& value);
    // "HTTP/1.0" and the like.
    TestRequest& version(const std::string& version);

    // The body as it is; with a content type, its Content-Type line too
    // (unless one was added with header()).
    TestRequest& body(std::string body);
    TestRequest& body(std::string body, const std::string& content_type);
    // The compact text of value, as application/json.
    TestRequest& json(const Json& value);
    TestRequest& json(const nlohmann::json& value);
    // fields URL-encoded, as application/x-www-form-urlencoded.
    TestRequest& form(const std::vector<std::pair<std::string, std::string>>& fields);
    // parts as multipart/form-data, with a fixed boundary.
    TestRequest& multipart(const std::vector<TestFormPart>& parts);

    // The body goes gzip-compressed, with "Content-Encoding: gzip".
    TestRequest& gzip();
    // The body goes in chunked transfer coding, in chunks of at most
    // chunk_size bytes (0: one chunk), instead of with a Content-Length.
    TestRequest& chunked(size_t chunk_size = 0);

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }

    // The request as a client writes it.
    std::string wire() const;

private:
    bool has_header(const char* name) const;

    std::string method_;
    std::string target_;
    std::string version_ = "HTTP/1.1";
    std::string host_ = "localhost";
    std::vector<std::pair<std::string, std::string>> headers_;
    std::vector<std::pair<std::string, std::string>> cookies_;
    std::string body_;
    std::string content_type_;
    bool gzip_ = false;
    bool chunked_ = false;
    size_t chunk_size_ = 0;
};

// The reply a TestClient got, split up: status line, header lines in wire
// order, body with any chunked coding removed. raw keeps every byte the
// server wrote on the connection (interim "100 Continue" replies included),
// so a test can compare it with what a socket would read.
class TestResponse
{
public:
    // 0 when a whole reply came. Otherwise why not, with what did come:
    // ETIMEDOUT when the request's series had not ended within the client's
    // timeout (a push stream, a handler still running: the client left and
    // the reply is as far as it got); EPROTO when the server's bytes are no
    // whole reply; else the connection's end (WFMemoryExchange::error),
    // e.g. ENODATA for a request that was incomplete, ESHUTDOWN for a
    // stopping server, EIO for a file that ended early.
    int error = 0;
    int status = 0;
    std::string version;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> header_lines;
    std::string body;
    std::string raw;

    bool complete() const { return error == 0; }

    // Header names are case-insensitive. header() is the first value, empty
    // when there is none; headers() every value, in order.
    const std::string& header(const std::string& name) const;
    std::vector<std::string> headers(const std::string& name) const;
    bool has_header(const std::string& name) const;

    // The body gzip-inflated when "Content-Encoding" says gzip, else as it
    // is.
    std::string decoded_body() const;

    // json<Json>() or json<nlohmann::json>(): the (decoded) body parsed;
    // an invalid Json, or a discarded nlohmann value, when it does not
    // parse.
    template <class T>
    T json() const;

    // Name and value of each Set-Cookie line (attributes left out); a later
    // line of a name wins.
    std::map<std::string, std::string> cookies() const;

    // Splits the server's bytes; head_request: the request was HEAD (a
    // reply to it has no body, whatever its headers say).
    static TestResponse parse(const std::string& raw, bool head_request);
};

template <>
Json TestResponse::json<Json>() const;
template <>
nlohmann::json TestResponse::json<nlohmann::json>() const;

// A reply still to come (TestClient::send_async). get() waits for it, up to
// the client's timeout counted from the send; a future dropped without
// get() has its client leave (as a peer closing the connection).
class TestFuture
{
public:
    TestFuture(TestFuture&& other);
    TestFuture& operator=(TestFuture&& other);
    TestFuture(const TestFuture&) = delete;
    TestFuture& operator=(const TestFuture&) = delete;
    ~TestFuture();

    // Whether the request's series has ended.
    bool ready() const { return exchange_.finished(); }
    // The reply; after the first call, the same again.
    const TestResponse& get();

private:
    friend class TestClient;
    TestFuture(WFMemoryExchange exchange, bool head_request,
               std::chrono::steady_clock::time_point deadline);

    WFMemoryExchange exchange_;
    bool head_request_;
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
    TestResponse response_;
};

// Requests to an HttpServer without a socket or a port, for tests. Each
// request runs as if a client had sent it on a new connection: the server's
// own new_session() makes its task, the engine parses the bytes (framing,
// size limits and header rules apply, a bad request gets the engine's 400
// or 413), the server's pipeline routes it through its aspects and handler
// (compute queues, files, timers, proxying and everything else a handler
// queues run as they would), the task finalises and encodes the reply, and
// its completion callbacks run (the aspects' after, the access log). The
// client returns when the request's series has ended, so what those
// callbacks do is done by then. See WFServerBase::exchange.
//
// The server needs no start(): routes and parameters are all it uses. A
// server that was started and then stopped takes no requests until it is
// started again, as for a socket: the response's error is ESHUTDOWN. Push streams answer
// too: their chunks are the body as far as it came when the client's
// timeout ended the wait (error ETIMEDOUT).
//
// Threads: any number of threads may send at once, and the async forms put
// many requests in flight; the work runs on the engine's threads while the
// caller waits. Never send on an engine thread (from a handler): it would
// wait for work that runs there. The server must outlive the client's
// requests; stopping or destroying it waits for those still running.
class TestClient
{
public:
    explicit TestClient(HttpServer& server);

    // How long a request may take, in ms (default 10000): then the client
    // leaves, as a peer closing its connection, and the response holds
    // what came (error ETIMEDOUT).
    TestClient& timeout(int milliseconds);
    // The peer address handlers and the access log see (an IPv4 or IPv6
    // text); 127.0.0.1 port 0 unless set. False for an address that does not
    // parse.
    bool peer(const std::string& address, unsigned short port);

    TestResponse send(const TestRequest& request) const;
    TestResponse get(const std::string& target) const;
    TestResponse post(const std::string& target, const std::string& body,
                      const std::string& content_type) const;

    // The bytes exactly as given, as one connection's input: a request that
    // is malformed, several pipelined ones. The response is the first reply
    // (raw holds every byte written).
    TestResponse send_raw(const std::string& bytes) const;

    // In flight at once: send_async returns at once; send_all waits for
    // them all and returns the responses in the order of the requests.
    TestFuture send_async(const TestRequest& request) const;
    std::vector<TestResponse> send_all(const std::vector<TestRequest>& requests) const;

private:
    TestFuture start(const std::string& bytes, bool head_request) const;

    HttpServer& server_;
    int timeout_ms_ = 10000;
    // The bytes of the peer's struct sockaddr; empty for the default.
    std::string peer_;
};

}  // namespace morvel
