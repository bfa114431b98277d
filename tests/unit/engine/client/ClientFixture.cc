#include "ClientFixture.h"

#include <strings.h>

#include <gtest/gtest.h>

#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

namespace
{
thread_local bool t_starting = false;
}

StartingScope::StartingScope()
{
    t_starting = true;
}
StartingScope::~StartingScope()
{
    t_starting = false;
}
bool StartingScope::active()
{
    return t_starting;
}

std::string Outcome::header(const std::string& name) const
{
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    }
    return "";
}

Outcome Fetch::record(WFHttpTask *task)
{
    Outcome o;
    o.state = task->get_state();
    o.error = task->get_error();
    o.timeout_reason = task->get_timeout_reason();
    if (const char *detail = task->get_error_detail())
        o.detail = detail;
    const protocol::HttpResponse *resp = task->get_resp();
    if (resp->get_status_code())
        o.code = resp->get_status_code();
    const void *body;
    size_t size;
    o.has_body = resp->get_parsed_body(&body, &size);
    if (o.has_body)
        o.body.assign(static_cast<const char *>(body), size);
    protocol::HttpHeaderCursor cursor(resp);
    std::string name, value;
    while (cursor.next(name, value))
        o.headers.emplace_back(name, value);
    o.on_loop = EventLoops::current() != nullptr;
    o.inside_start = StartingScope::active();
    o.has_series = series_of(task) != nullptr;
    return o;
}

Fetch::Fetch(const std::string& url, int redirect_max, int retry_max) :
    shared_(std::make_shared<Shared>())
{
    future_ = shared_->promise.get_future();
    auto shared = shared_;
    task_ = WFTaskFactory::create_http_task(url, redirect_max, retry_max, [shared](WFHttpTask *t) {
        shared->promise.set_value(record(t));
    });
}

Outcome Fetch::run(int timeout_ms)
{
    {
        StartingScope scope;
        task_->start();
    }
    return wait(timeout_ms);
}

Outcome Fetch::wait(int timeout_ms)
{
    if (future_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        ADD_FAILURE() << "client task did not finish within " << timeout_ms << " ms";
        return Outcome();
    }
    return future_.get();
}
