#pragma once

#include <cstdint>
#include <string>

#include "core/HttpMsg.h"

class WFConditional;

namespace morvel
{

class HttpServerTask;

namespace detail
{

// One push stream (HttpResp::Push), from the call until its server task
// has finished: freed by a completion callback of the task.
struct PushTaskCtx
{
    HttpServerTask* server_task;
    std::string cond_name;
    HttpResp::PushFunc push_cb;
    HttpResp::PushErrorFunc push_err_cb;
    // A write failed, the peer left or application code threw: err_cb has
    // run, no cycle follows.
    bool failed = false;
    // The next cycle while it is queued and not yet dispatched, else null;
    // pending_serial tells it apart from the cycles made before it.
    WFConditional* pending = nullptr;
    uint64_t pending_serial = 0;
    uint64_t cycles_made = 0;

    // One chunk framed for chunked coding: push_cb's data as hex length,
    // CRLF, data, CRLF. Empty when push_cb left its string empty, or threw
    // (failed is then set and the stream ends).
    std::string body();
};

// Application code failed while the stream runs: the stream fails (err_cb,
// unless it has run) and its queued cycle is woken to end it, which closes
// the connection. On the thread running the stream's current step.
void end_push_stream(PushTaskCtx* ctx);

}  // namespace detail
}  // namespace morvel
