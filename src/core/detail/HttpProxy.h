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
// in the response, and the whole reply only once it is complete.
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
    // Memory: the response being made and its body; other_coding_: the
    // body is framed as one chunk at the end (a transfer coding besides
    // chunked).
    std::unique_ptr<HttpResp> memory_;
    std::string memory_body_;
    bool other_coding_ = false;

    WFReplyStream* stream_ = nullptr;  // one reference, from the head on
    std::mutex mutex_;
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
};

// url without the user:password@ of its authority, every other byte kept.
std::string url_without_userinfo(const std::string& url);

}  // namespace detail
}  // namespace morvel
