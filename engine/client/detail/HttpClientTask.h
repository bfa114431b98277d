#pragma once

#include <errno.h>

#include <memory>
#include <mutex>

#include "client/detail/ClientTask.h"
#include "client/detail/HttpTarget.h"
#include "workflow/WFHttpTask.h"

class ParsedURI;

namespace client_detail
{

// The task behind WFTaskFactory::create_http_task (behaviour: WFHttpTask.h),
// on the client tasks' skeleton (ClientTask.h). Its own steps: the request
// prefill, the response read (to the peer's close when it has no length),
// keep-alive, redirects (and the Authorization they may not carry on).
//
// Threads: dispatch() may come from any thread; from then on every step of
// the task runs on an event loop: the caller's own when it is one, or that
// of the pooled connection it is given. Only getaddrinfo runs elsewhere, on
// the blocking pool, with the task waiting for its result.
//
// Ownership: the engine deletes the task after its callback (see
// WFNetworkTask::done). The connection in use is shared with the handlers
// of its pending I/O; when the task ends it goes back to the pool (to the
// oldest task waiting for its target, or idle) or is closed.
class HttpClientTask
    : public ClientTask<protocol::HttpRequest, protocol::HttpResponse, PooledStream>
{
public:
    HttpClientTask(int redirect_max, int retry_max, http_callback_t&& callback);
    ~HttpClientTask() override;

    // See WFHttpTask.h, "The response's head" and "A request body from a
    // source"; before the task starts.
    void set_head_callback(http_head_callback_t&& callback)
    {
        head_callback_ = std::move(callback);
    }
    void set_body_source(HttpBodySource *source) { body_source_ = source; }

    // Pre-fills the request from uri; a bad URI is remembered and reported
    // when the task runs.
    void init(const ParsedURI& uri);

    const char *get_error_detail() const override { return error_detail_; }

private:
    void begin() override;
    void open() override;
    void open_failed(int state, int error) override;
    void start(bool fresh) override;
    void restart() override { reset_response(); }

    void prepare_request();
    void on_sent(int state, int error);
    void on_received(int state, int error);
    void on_response();
    bool redirect();
    bool stale();
    void reset_response();
    int idle_timeout() const;

    // The response's head hook: the head callback, for the response the
    // task ends with.
    static int on_head(protocol::HttpMessage *msg, void *ctx);
    // Whether the response whose head has come is a redirect the task
    // acts on (follows, or fails for its bad Location).
    bool follows(const protocol::HttpResponse& resp) const;

    // The response's feedback: its sink's resume_body() reaches the
    // connection being read through it, from any thread. The connection
    // is looked up on its own loop, so that its last reference never goes
    // elsewhere.
    class ReadResume : public CommMessageIn::Feedback
    {
    public:
        int feedback(const void *, size_t) override
        {
            errno = ENOTCONN;
            return -1;
        }
        void resume_input() override;
        // The read in progress (conn null: none). Task's loop.
        void set(const std::shared_ptr<ClientConnection>& conn);

    private:
        std::mutex mutex_;
        std::weak_ptr<ClientConnection> conn_;
        boost::asio::io_context *loop_ = nullptr;
    };

    // One piece of a body from the source, as it goes on the wire (its
    // chunk framing included).
    class BodyPiece : public CommMessageOut
    {
    public:
        int encode(struct iovec vectors[], int max) override;
        std::string bytes;
    };
    // The next piece of the source's body, or the end.
    void send_piece();

    // What the source's wake() reaches: the task while it lives, and the
    // loop it sends on. The send goes on there, if the task still waits.
    struct SourceWake
    {
        std::mutex mutex;
        HttpClientTask *task = nullptr;
        boost::asio::io_context *loop = nullptr;
    };
    void wake_source();

    HttpTarget target_;
    http_head_callback_t head_callback_;
    HttpBodySource *body_source_ = nullptr;
    BodyPiece piece_;
    bool body_ended_ = false;   // the source said 0
    bool body_waiting_ = false; // the source said EAGAIN; task's loop
    std::shared_ptr<SourceWake> wake_;
    bool head_passed_ = false; // head_callback_ has run
    ReadResume resume_;
    int init_error_ = 0; // WFT_ERR_* found at creation
    int redirect_max_;
    int redirects_ = 0;
    bool from_peer_ = false;             // the request was received and moved in
    const char *error_detail_ = nullptr; // get_error_detail()
};

} // namespace client_detail
