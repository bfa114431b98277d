#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/HttpMsg.h"
#include "workflow/HttpMessage.h"
#include "workflow/WFHttpTask.h"

class WFConditional;
class WFReplyStream;

namespace morvel
{

class BodyStream;
class BodyHold;
class HttpServerTask;
struct HttpProxyOptions;

namespace detail
{

// One proxied request (HttpResp::Http), from the call until both the fetch
// and the reply to the client are done; shared by the fetch's callbacks,
// the reply stream's and a completion callback of the server task.
//
// The upstream reply's head becomes the response's as soon as it has come
// (relay_head); its body goes through this sink into the server task's
// reply stream, piece by piece. A piece the stream cannot queue now is
// kept (at most one read's worth) and the upstream read held until the
// stream has drained; a client that leaves fails the upstream read. An
// exchange with no stream (one run in memory, TestClient) gets the body
// in the response, and the whole reply only once it is complete, framed
// as the stream would frame a body of one piece.
//
// Threads: the head, the pieces and the fetch's end come on the fetch's
// event loop; drained and gone on the client connection's. mutex_ orders
// them; no stream call that runs a callback is made under it.
class ProxyRelay : public protocol::HttpBodySink, public HttpBodySource
{
public:
    ProxyRelay(HttpServerTask* server_task, const HttpProxyOptions& options, std::string url);
    ~ProxyRelay();

    // Queues on the server task's series the start of task (made with
    // the callbacks below) and the reply point, which waits for the head.
    static void start(const std::shared_ptr<ProxyRelay>& self, WFHttpTask* task);

    // The fetch's head callback and callback.
    int on_head(WFHttpTask* task);
    void on_fetched(WFHttpTask* task);

    int body_piece(const void* data, size_t size) override;
    int body_end() override;
    void body_abort(int error) override;

    // The source of the upstream request's body when the server took the
    // client's through a sink (the spool): this, reading it in pieces from
    // the spool's file, or from a copy of a body the spool kept in memory;
    // null for a body the request holds itself (sent from its bytes).
    HttpBodySource* take_body(const HttpReq* req);
    ssize_t read_body(void* buf, size_t size) override;

    // A streaming route's handler called Http, before the body: the fetch
    // starts now (begin_streamed) and its source gives the client's body
    // as it arrives. Each piece is held (BodyHold) until the source has
    // taken all of it, so at most one piece waits here and a slow upstream
    // holds the client back. The stream's end handler is the reply point:
    // the upstream's head, when it comes before it, waits there, its
    // body's first piece held. A client that leaves (or a request that
    // ends without the end handler) fails the source, so the upstream sees
    // a cut body; a fetch that ends first drops the rest of the body.
    static void begin_streamed(const std::shared_ptr<ProxyRelay>& self, WFHttpTask* task,
                               BodyStream* stream);

private:
    // Where the body goes.
    enum Outlet
    {
        NoBody,  // none comes (HEAD, 1xx, 204, 304, an empty body)
        Stream,  // the reply stream
        Memory   // memory_, relayed whole
    };

    // The response made from up's head: status line (HTTP/1.1), the
    // upstream's lines without the hop-by-hop ones, Via, framing lines
    // for the outlet. *body: whether a body is relayed.
    HttpResp relay_head(const protocol::HttpResponse& up, bool* body) const;
    void framing_lines(const std::string& codings, const std::string& length, HttpResp* out);
    // Opens the outlet for a body, or relays a head without one: the rest
    // of on_head, on the server task's thread when the head waited for the
    // reply point. up: the message to set this sink on, null when set.
    int open_outlet(HttpResp&& out, bool body, const std::string& codings,
                    const std::string& length, protocol::HttpResponse* up);
    // The fetch has ended: the relay finishes (on_fetched's rest).
    void fetched(bool success, const std::string& failure);

    // The streamed request body (begin_streamed).
    int client_piece(BodyStream* stream, size_t size);
    void client_end(HttpResp* resp);
    void client_gone(int error);
    // No more of the body goes up: error for the source (0: the fetch has
    // ended), the held piece let go.
    void end_source(int error);
    ssize_t read_streamed(void* buf, size_t size);

    // The response is complete: into the server task's, edited, then the
    // series goes on to the reply point.
    void reply(HttpResp&& out);
    void on_drained();
    void on_gone(int error);
    // Text of the reply failure (a completion callback of the server task).
    void check_reply(HttpResp* resp, int state, int error) const;

    std::string url_;
    HttpServerTask* server_task_;  // until reply()
    bool keep_alive_;
    size_t body_limit_;
    std::function<void(HttpResp*)> edit_reply_;
    WFConditional* reply_point_ = nullptr;
    std::weak_ptr<ProxyRelay> self_;

    // Fetch's loop only.
    bool head_relayed_ = false;
    Outlet outlet_ = NoBody;
    // Memory: the response being made and its body; one_chunk_: the body
    // goes as one chunk (framing_lines).
    std::unique_ptr<HttpResp> memory_;
    std::string memory_body_;
    bool one_chunk_ = false;

    WFReplyStream* stream_ = nullptr;  // one reference, from the head on
    mutable std::mutex mutex_;
    std::string rest_;  // of a piece the stream did not take
    size_t rest_pos_ = 0;
    bool held_ = false;         // the upstream read is held
    bool end_pending_ = false;  // body_end came with rest_ unsent
    bool finished_ = false;     // end() or abort() called
    int gone_ = 0;              // the stream's gone error
    uint64_t relayed_ = 0;      // body bytes the stream took
    // The fetch's response while its body comes (resume_body).
    protocol::HttpResponse* upstream_ = nullptr;

    // The request body's source (take_body): a duplicate of the spool's
    // file, or the copy; the bytes given so far; the error it gives.
    int body_fd_ = -1;
    std::string body_copy_;
    uint64_t body_size_ = 0;
    uint64_t body_off_ = 0;
    int body_error_ = 0;

    // Streamed request body. Under mutex_: the reply point's gate, and
    // what waits for it.
    bool streamed_ = false;
    bool at_reply_point_ = false;
    bool client_gone_ = false;  // the server task is gone, or going
    struct Parked
    {
        HttpResp out;
        bool body;
        std::string codings;
        std::string length;
    };
    std::unique_ptr<Parked> parked_;  // the upstream's head
    bool fetched_ = false;            // the fetch ended: fetch_* say how
    bool fetch_success_ = false;
    std::string fetch_failure_;
    // Under source_mutex_: the piece the source reads and how far.
    std::mutex source_mutex_;
    std::shared_ptr<BodyHold> piece_;
    size_t piece_off_ = 0;
    bool source_waiting_ = false;  // read_body said EAGAIN
    bool client_ended_ = false;    // the whole body has been taken
    bool source_over_ = false;     // no more pieces are taken
    int source_error_ = 0;
};

// url without the user:password@ of its authority, every other byte kept.
std::string url_without_userinfo(const std::string& url);

}  // namespace detail
}  // namespace morvel
