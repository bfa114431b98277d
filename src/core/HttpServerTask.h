#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Noncopyable.h"
#include "core/HttpMsg.h"
#include "workflow/WFHttpServerTask.h"

namespace morvel
{

class Compression;
class Cors;
struct VerbHandler;

namespace detail
{
struct PushTaskCtx;
}  // namespace detail

// The engine's network task over the framework's request and response.
using HttpTask = WFNetworkTask<HttpReq, HttpResp>;

// One received request with its reply: the engine's HTTP server task over
// HttpReq and HttpResp, which
// - completes the reply when the request's series has run out: the
//   default Content-Type and Date, the CORS headers of the policy that
//   covers the request (Cors), the body coded by the compression policy
//   that covers it (Compression), the response's header map and cookies,
//   then the engine's HTTP completion (status, Content-Length, Connection,
//   how long the connection stays open);
// - runs its completion callbacks, in the order added, after the reply has
//   been sent or has failed;
// - turns an exception escaping application code into a failed request
//   (application_failed): a 500 reply while none has been sent, the end
//   of a push stream that has started.
//
// The engine owns the task: it is created by the server's new_session and
// deleted with its series, and with it the request, the response and the
// callbacks; the request and the response point back at it (task_of).
// Anything the reply refers to without copying is released by a completion
// callback. One thread at a time touches a task.
class HttpServerTask : public WFHttpServerTaskBase<HttpReq, HttpResp>, public Noncopyable
{
public:
    using ProcFunc = std::function<void(HttpTask*)>;
    using ServerCallBack = std::function<void(HttpTask*)>;

    // proc is kept by reference: the server that owns it outlives its tasks.
    HttpServerTask(CommService* service, ProcFunc& proc);
    virtual ~HttpServerTask() = default;

    void add_callback(const ServerCallBack& cb) { cb_list_.push_back(cb); }
    void add_callback(ServerCallBack&& cb) { cb_list_.emplace_back(std::move(cb)); }

    // The client's address as text ("Unknown" when there is none or it is
    // neither IPv4 nor IPv6) and its port (0 then).
    std::string peer_addr() const;
    unsigned short peer_port() const;
    // The client reached the server over TLS.
    bool peer_tls() const
    {
        CommConnection* conn = this->get_connection();
        return conn && conn->is_tls();
    }

    // True once the server that processes this request is stopping; long-
    // running streams poll it to end themselves. False for a task of no
    // server.
    bool close_flag() const { return close_flag_ && close_flag_->load(std::memory_order_relaxed); }

    // The Date value of a reply sent now, as every reply and push stream
    // header carries it. Formatting a date costs more than the rest of the
    // headers together, so each thread keeps the text of the last second
    // it formatted; valid on that thread until its next call.
    static const std::string& http_date_now();

    // Application code run for this request let an exception escape; what
    // is its what() (a fixed text for other types), where names the code
    // ("handler", "timer function", ...). One line goes to standard error:
    // "[MORVEL] Exception in <where> : <method> <path> : <what>". Then:
    // - while the reply has not been sent, the request has failed: when the
    //   series has run out, the reply is status 500 with the JSON body
    //   {"errmsg":"Internal Server Error"}, whatever the handler and the
    //   tasks after it put in the response (its header map, cookies and
    //   body are dropped then); completion callbacks see that reply;
    // - on a push stream (HttpResp::Push) the stream fails: err_cb runs
    //   unless it has run already, and the stream ends, closing the
    //   connection;
    // - after the reply (completion callbacks, tasks they queued) nothing
    //   more happens.
    // The framework calls it from the catch handlers around every call of
    // application code; on the thread running the request's current step.
    void application_failed(const char* where, const char* what);
    // The standard-error line alone.
    void log_exception(const char* where, const char* what) const;
    // The request has failed: its reply will be the 500 above.
    bool failed() const { return failed_; }
    // The compression policy that covers the request, which then no longer
    // codes the reply at its finalisation: a reply with a file's body is
    // negotiated by the static routes (HttpFile::send_static), or not at
    // all (HttpResp::File).
    const Compression* take_compression()
    {
        const Compression* policy = compression_;
        compression_ = nullptr;
        return policy;
    }

    // ---- what the server sets on its task ----------------------------------

    // The server's stopping mark, which close_flag() reads; set when the
    // server makes the task, and outlives it.
    void set_close_flag(const std::atomic<bool>* flag) { close_flag_ = flag; }
    // The CORS policy whose headers the reply gets and the compression
    // policy that codes its body, each null when none covers the request;
    // set by the request pipeline before application code runs. Each
    // outlives the task.
    void set_cors(const Cors* cors) { cors_ = cors; }
    void set_compression(const Compression* compression) { compression_ = compression; }

    // The server's head hook routed the request when its header block
    // arrived (a request with a body): record is the route that takes its
    // path, null for none; the request holds the route data already. The
    // process step dispatches on it instead of routing again.
    void set_head_route(const VerbHandler* record)
    {
        head_record_ = record;
        routed_at_head_ = true;
    }
    bool routed_at_head() const { return routed_at_head_; }
    const VerbHandler* head_record() const { return head_record_; }
    // Application code run at the request's head (a streaming route's
    // handler) let an exception escape: the line on standard error, and
    // the request has failed (failed()): the body is read and dropped, the
    // reply is the 500 of application_failed.
    void head_failed(const char* where, const char* what);

    // HttpResp::Push has begun the request's stream: application_failed
    // ends it from now on, and the header block, all the reply there is,
    // gets the CORS headers that finalisation would have added. The
    // completion callbacks free ctx.
    void start_stream(detail::PushTaskCtx* ctx);
    // HttpResp::Stream: the engine's stream for the reply's body, with one
    // reference for the caller, or null (errno set) when the reply can no
    // longer be streamed or the request has failed. The reply is then not
    // compressed, and loses any Content-Length or Transfer-Encoding entry;
    // a sized stream's body is length bytes, which its head states.
    WFReplyStream* open_stream(size_t capacity, bool sized = false, uint64_t length = 0);

protected:
    CommMessageOut* message_out() override;
    // Runs the completion callbacks, then the engine's done step.
    SubTask* done() override;

private:
    std::vector<ServerCallBack> cb_list_;
    // The server's stopping mark (set_close_flag); null for a task of no
    // server.
    const std::atomic<bool>* close_flag_;

    // The default Content-Type and Date went straight onto the message from
    // an empty header map; the callbacks see them in the map all the same.
    // Kept out of done(), whose frame it would widen for every request.
    [[gnu::noinline]] void store_default_headers();
    // The failed request's reply, in place of the response's content.
    [[gnu::cold]] void internal_error_reply();
    // The CORS headers of cors_ for the request's Origin, into the header
    // map (Cors::add_reply_headers).
    void add_cors_headers();
    // The body in the coding compression_ and the request's Accept-Encoding
    // choose, when the reply is eligible; its Vary.
    [[gnu::noinline]] void compress_reply();

    // The policy whose headers the reply gets; set by the pipeline when
    // one covers the request, else null.
    const Cors* cors_;
    // The compression policy that covers the request, else null.
    const Compression* compression_;
    // The request's push stream, from HttpResp::Push until the completion
    // callbacks, which free it.
    detail::PushTaskCtx* stream_;
    // Set by set_head_route.
    const VerbHandler* head_record_;
    bool routed_at_head_;
    // The reply's body stream (open_stream), the connection's reference
    // keeping it until the reply has ended.
    WFReplyStream* reply_stream_;
    bool defaults_on_wire_;
    bool failed_;
};

// The server task in whose series `task` runs.
inline HttpServerTask* task_of(const SubTask* task)
{
    auto* series = static_cast<WFServerTask<HttpReq, HttpResp>::Series*>(series_of(task));
    return static_cast<HttpServerTask*>(series->task);
}

}  // namespace morvel
