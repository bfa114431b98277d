#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class WFReplyStream;

namespace morvel
{

// The writer of a streamed reply (HttpResp::Stream): the body goes out
// piece by piece as the application writes it, with backpressure, chunked
// for HTTP/1.1 and delimited by the connection's close for HTTP/1.0 (a
// reply to HEAD gets the header block only; writes are taken and
// dropped). The header block is the response's as the handler and the
// tasks after it left it, completed as any reply's is at the reply point
// (Date, default Content-Type, CORS, cookies), without Content-Length and
// without compression. A body of a known length (HttpResp::SizedStream)
// goes out as written under its "Content-Length" to HTTP/1.0 and 1.1
// alike (HEAD: the length, no body), the connection kept after the last
// byte as the request allows.
//
// Safe to keep after the handler returns and to use from any thread.
//  - write() queues what fits of the piece under the stream's capacity
//    (the unsent bytes the connection holds for it, framing counted) and
//    returns the count taken: a count below the size (0 when full) means
//    wait for the drained callback, which runs on the connection's event
//    loop once the queue has fallen to a quarter of the capacity. -1 when
//    the client has gone or the stream has ended, and (errno EMSGSIZE,
//    nothing taken, the stream going on) when the piece would pass a sized
//    stream's length.
//  - end() sends the body's end; the connection then serves the client's
//    next request if the request allowed it. On a sized stream with fewer
//    bytes written than its length it fails instead (false) and ends the
//    stream as abort() does: the client gets a short body and the close.
//  - The gone callback runs once when the stream cannot go on: the client
//    left, stopped reading for the server's peer_response_timeout with
//    bytes queued, the server stopped, the request failed (an exception
//    escaped the handler: the client gets the 500's header block and the
//    connection closes), or abort(). The producer stops there.
//  - Dropping the last handle before end() aborts: the connection closes
//    without the body's end, so the client cannot take the part for the
//    whole.
// Callbacks hold what they capture until the stream ends or goes, and must
// not block. A writer of an exchange run in memory (TestClient) has gone
// from the start: replies there are whole strings.
class HttpStreamWriter
{
public:
    // stream: the engine's, one reference taken over; null for a writer
    // that has gone from the start.
    explicit HttpStreamWriter(WFReplyStream* stream);
    ~HttpStreamWriter();
    HttpStreamWriter(const HttpStreamWriter&) = delete;
    HttpStreamWriter& operator=(const HttpStreamWriter&) = delete;

    ssize_t write(const void* data, size_t size);
    ssize_t write(const std::string& data) { return write(data.data(), data.size()); }
    // True when the end was queued (false: gone, or ended before).
    bool end();
    void abort();

    void on_drained(std::function<void()> cb);
    void on_gone(std::function<void()> cb);

    bool gone() const;
    bool ended() const;
    // Unsent bytes queued, framing included, and the bound on them.
    size_t queued() const;
    size_t capacity() const;

private:
    WFReplyStream* stream_;
};

using HttpStream = std::shared_ptr<HttpStreamWriter>;

// One server-sent event: "event:" and "id:" lines when set, "retry:" when
// retry_ms >= 0, one "data:" line per line of data (a CR, LF or CRLF
// splits lines; an empty data is one empty "data:" line), then the blank
// line that dispatches it. A line break in event or id would break the
// framing: they are cut at their first one.
struct SseEvent
{
    std::string data;
    std::string event;
    std::string id;
    long retry_ms = -1;
};

// How an event stream starts (HttpResp::EventStream).
struct SseOptions
{
    // A comment line (": \n\n") this often while the stream is quiet, so
    // that proxies and the client keep the connection; 0 for none.
    int heartbeat_ms = 15000;
    // A "retry:" field sent first (the client's reconnection delay), when
    // >= 0.
    long retry_ms = -1;
    size_t capacity = 256 * 1024;
};

// A text/event-stream reply (HttpResp::EventStream) over a streamed reply.
// Events are queued whole or not at all: send() returns false, taking
// nothing, when the queue has no room for the whole event (wait for
// on_drained, or drop it: a slow client costs no more memory than the
// capacity) or the client has gone. Events sent in the handler go out
// right after the header block, before anything else (a backlog replayed
// for a client that reconnected with Last-Event-ID). Any thread; safe to
// keep after the handler returns.
class SseWriter
{
public:
    SseWriter(HttpStream stream, const SseOptions& options);

    bool send(const SseEvent& event);
    bool send(const std::string& data) { return send(SseEvent{data, "", "", -1}); }
    // A comment line (": text"), split like data; ignored by clients.
    bool comment(const std::string& text);
    // Ends the stream: the client sees the body end (and, per the
    // standard, reconnects after its retry delay unless told otherwise).
    bool close() { return stream_->end(); }

    void on_drained(std::function<void()> cb) { stream_->on_drained(std::move(cb)); }
    void on_gone(std::function<void()> cb) { stream_->on_gone(std::move(cb)); }
    bool gone() const { return stream_->gone(); }
    const HttpStream& stream() const { return stream_; }

    // The event's wire text (see SseEvent).
    static std::string format(const SseEvent& event);
    // A heartbeat is due (the timer's tick): sends one unless an event went
    // out since the last tick. Returns whether the stream goes on.
    bool heartbeat();

private:
    bool send_whole(const std::string& text);

    HttpStream stream_;
    std::mutex mutex_;
    bool sent_since_tick_ = false;
};

using SseStream = std::shared_ptr<SseWriter>;

}  // namespace morvel
