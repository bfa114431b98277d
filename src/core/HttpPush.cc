// Chunked push streams (HttpResp::Push). The stream is the request's
// series: the header block goes out first, then each cycle is a
// conditional named by the application around a zero-delay timer, whose
// callback (push_func) writes one chunk and queues the next cycle. What
// the connection does not take at once is finished by a step put at the
// front of the series that waits for the connection to have room again
// (WFServerTask::wait_push_room: an output edge, not a poll), so a chunk
// is always whole before the next one starts and byte order is kept.
//
// The engine turns the server task into a stream (noreply): no reply of
// its own, and when the peer leaves or the server stops, the conditional
// the stream waits on finishes at once, so the stream's next cycle runs
// and ends it instead of waiting for a signal that will not come.

#include "core/detail/HttpPush.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "core/detail/Guarded.h"
#include "util/StrUtil.h"
#include "workflow/WFTaskFactory.h"

namespace morvel
{
namespace detail
{

namespace
{

// One cycle of a push stream: the timer inside each cycle's conditional,
// user data the PushTaskCtx.
void push_func(WFTimerTask* push_task);

// A header line the engine would refuse: the name not a token, the value
// with a line break or a NUL. Such entries are left out of the block
// rather than let a value end the header early.
bool is_header_line(const std::string& name, const std::string& value)
{
    if (!StrUtil::is_token(name))
        return false;
    for (char c : value)
    {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

// The stream cannot go on: err_cb once, and no cycle after this one. The
// stream is failing already, so an exception from err_cb is only reported.
void fail_stream(PushTaskCtx* ctx)
{
    if (ctx->failed)
        return;
    ctx->failed = true;
    if (ctx->push_err_cb)
    {
        HttpServerTask* task = ctx->server_task;
        detail::run_guarded(ctx->push_err_cb, [task](const char* what) {
            task->log_exception("push error callback", what);
        });
    }
}

// The callback of a cycle's timer (push_func). The timer goes with its
// cycle, run or not (a cycle dismissed, or aborted at process exit, deletes
// it unrun): then ctx->pending stops naming the cycle. ctx outlives every
// cycle, which all end before the stream's series does.
struct CycleCallback
{
    PushTaskCtx* ctx;
    uint64_t serial;

    void operator()(WFTimerTask* timer) const { push_func(timer); }
    ~CycleCallback()
    {
        if (ctx->pending_serial == serial)
            ctx->pending = nullptr;
    }
};

// The next cycle, registered under the stream's name from now on.
WFConditional* make_cycle(PushTaskCtx* ctx)
{
    WFTimerTask* timer =
        WFTaskFactory::create_timer_task(0, 0, CycleCallback{ctx, ++ctx->cycles_made});
    timer->user_data = ctx;
    return WFTaskFactory::create_conditional(ctx->cond_name, timer);
}

// Queues the cycle made last at the end of the stream's series.
void queue_cycle(PushTaskCtx* ctx, WFConditional* cycle)
{
    ctx->pending = cycle;
    ctx->pending_serial = ctx->cycles_made;
    series_of(ctx->server_task)->push_back(cycle);
}

// What a push wrote: the count, 0 when the socket was full, -1 when the
// write failed outright.
int push_some(HttpServerTask* task, const char* data, size_t size)
{
    int n = task->push(data, size);
    if (n < 0 && errno == EAGAIN)
        return 0;
    return n;
}

// The rest of a chunk the connection did not take whole: a step at the
// front of the stream's series that waits until the connection has room
// (or the stream cannot go on), writes what it takes and, while some is
// left, goes in front again. The series owns it; the rest goes with it,
// run or not.
class ChunkRest : public SubTask
{
public:
    ChunkRest(PushTaskCtx* ctx, std::string data, size_t left)
        : ctx_(ctx), data_(std::move(data)), left_(left)
    {
    }

    // Before anything else of the stream runs.
    void queue() { series_of(ctx_->server_task)->push_front(this); }

    void dispatch() override
    {
        ctx_->server_task->wait_push_room([this] { subtask_done(); });
    }

private:
    SubTask* done() override
    {
        SeriesWork* series = series_of(this);
        int n = push_some(ctx_->server_task, data_.data() + data_.size() - left_, left_);
        if (n >= 0 && static_cast<size_t>(n) < left_)
        {
            left_ -= n;
            series->push_front(this);
            return series->pop();
        }
        // A failed write leaves the next cycle queued; it finds the stream
        // failed (the engine has released its wait) and ends it.
        if (n < 0)
            fail_stream(ctx_);
        delete this;
        return series->pop();
    }

    PushTaskCtx* ctx_;
    std::string data_;
    // Bytes at the end of data_ still to write.
    size_t left_;
};

// Writes a whole chunk; what the connection did not take goes to a
// ChunkRest. Returns false when the write failed outright.
bool write_chunk(PushTaskCtx* ctx, std::string&& data)
{
    HttpServerTask* task = ctx->server_task;
    int n = push_some(task, data.data(), data.size());
    if (n < 0)
        return false;
    size_t left = data.size() - n;
    if (left > 0)
        (new ChunkRest(ctx, std::move(data), left))->queue();
    return true;
}

}  // namespace

std::string PushTaskCtx::body()
{
    std::string data;
    // push_cb threw (the stream has failed: failed is set), or gave no data.
    if (!detail::run_for_request(server_task, "push callback", [this, &data] { push_cb(data); }) ||
        data.empty())
        return std::string();

    char size[2 * sizeof(size_t) + 3];
    int len = snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk;
    chunk.reserve(len + data.size() + 2);
    chunk.append(size, len);
    chunk += data;
    chunk += "\r\n";
    return chunk;
}

void end_push_stream(PushTaskCtx* ctx)
{
    fail_stream(ctx);
    // Queued behind the failing step, not yet waiting: the signal lets it
    // run as soon as the series reaches it, and it finds the stream failed.
    if (WFConditional* cycle = ctx->pending)
    {
        ctx->pending = nullptr;
        ctx->pending_serial = 0;
        cycle->signal(nullptr);
    }
}

namespace
{

void push_func(WFTimerTask* push_task)
{
    auto* ctx = static_cast<PushTaskCtx*>(push_task->user_data);
    HttpServerTask* task = ctx->server_task;
    // The cycle that ran this is gone.
    ctx->pending = nullptr;
    ctx->pending_serial = 0;

    if (!task->get_req()->is_keep_alive() || task->close_flag())
    {
        fprintf(stderr, "Close the connection\n");
        return;
    }
    if (ctx->failed || task->closed())
    {
        fail_stream(ctx);
        return;
    }

    WFConditional* next = make_cycle(ctx);
    std::string chunk = ctx->body();
    // push_cb threw, or the write failed. An empty chunk (push_cb gave no
    // data) writes nothing: "0\r\n\r\n" would end the body for the client.
    if (ctx->failed || (!chunk.empty() && !write_chunk(ctx, std::move(chunk))))
    {
        // Never dispatched: deleting it unregisters it, signalled or not.
        next->dismiss();
        fail_stream(ctx);
        return;
    }
    queue_cycle(ctx, next);
}

}  // namespace
}  // namespace detail

std::string HttpResp::construct_push_header()
{
    headers.erase("Transfer-Encoding");
    // What the block says, for whoever reads the response after the stream
    // (the access log among them).
    set_status(200);
    headers.emplace("Date", HttpServerTask::http_date_now());

    std::string header = "HTTP/1.1 200 OK\r\n";
    for (const auto& kv : headers)
    {
        if (!detail::is_header_line(kv.first, kv.second))
            continue;
        header += kv.first;
        header += ": ";
        header += kv.second;
        header += "\r\n";
    }
    if (headers.find("Connection") == headers.end())
        header += "Connection: close\r\n";
    header += "Transfer-Encoding: chunked\r\n\r\n";
    return header;
}

void HttpResp::Push(const std::string& cond_name, const PushFunc& push_cb)
{
    Push(cond_name, push_cb, [] { fprintf(stderr, "Connection has lost...\n"); });
}

void HttpResp::Push(const std::string& cond_name, const PushFunc& push_cb,
                    const PushErrorFunc& err_cb)
{
    HttpServerTask* task = task_;
    if (task->failed())
        return;
    auto* ctx = new detail::PushTaskCtx{task, cond_name, push_cb, err_cb};
    task->add_callback([ctx](HttpTask*) { delete ctx; });
    task->start_stream(ctx);

    // The first cycle exists before anything is written: a signal sent as
    // soon as the client has the header reaches it.
    WFConditional* cycle = detail::make_cycle(ctx);
    task->noreply();
    if (!detail::write_chunk(ctx, construct_push_header()))
        detail::fail_stream(ctx);
    detail::queue_cycle(ctx, cycle);
}

}  // namespace morvel
