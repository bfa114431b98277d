#include "core/BodyStream.h"

#include <errno.h>

#include <cstdio>

#include "core/detail/BodySpool.h"
#include "core/detail/Guarded.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

namespace morvel
{

// What a hold reaches its request through: the message while its body may
// still be held, null once the stream has ended, failed or gone.
// The count of holds not yet resumed, and the end handler's step waiting
// for it to reach 0.
struct BodyHold::Link
{
    std::mutex mutex;
    protocol::HttpMessage* msg;
    int holds = 0;
    WFConditional* waiting = nullptr;
};

namespace
{

// A step of the request's series that calls a function.
class RunTask : public SubTask
{
public:
    explicit RunTask(std::function<void()> func) : func_(std::move(func)) {}

    void dispatch() override
    {
        func_();
        subtask_done();
    }

private:
    SubTask* done() override
    {
        SeriesWork* series = series_of(this);
        delete this;
        return series->pop();
    }

    std::function<void()> func_;
};

}  // namespace

BodyHold::BodyHold(std::shared_ptr<Link> link, const char* data, size_t size)
    : link_(std::move(link)), piece_(data, size)
{
}

BodyHold::~BodyHold()
{
    resume();
}

void BodyHold::resume()
{
    if (resumed_.exchange(true))
        return;
    WFConditional* waiting = nullptr;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->msg)
            link_->msg->resume_body();
        if (--link_->holds == 0)
            std::swap(waiting, link_->waiting);
    }
    if (waiting)
        waiting->signal(nullptr);
}

BodyStream::BodyStream(protocol::HttpMessage* msg) : link_(std::make_shared<BodyHold::Link>())
{
    link_->msg = msg;
}

BodyStream::~BodyStream()
{
    unlink();
    if (!ended_)
        aborted(error_ ? error_ : ECONNRESET);
}

void BodyStream::aborted(int error)
{
    ended_ = true;
    if (abort_)
        detail::run_guarded([this, error] { abort_(error); },
                            [](const char* what) {
                                fprintf(stderr, "[MORVEL] Exception in body abort callback : %s\n",
                                        what);
                            });
}

void BodyStream::unlink()
{
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->msg = nullptr;
}

void BodyStream::count_decoded(const StringPiece& codings, size_t cap)
{
    auto counter = std::make_unique<detail::DecodedCounter>(codings, cap);
    if (counter->counting())
        counter_ = std::move(counter);
}

std::shared_ptr<BodyHold> BodyStream::hold()
{
    if (!current_)
        return nullptr;
    held_ = true;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->holds++;
    }
    return std::make_shared<BodyHold>(link_, current_, current_size_);
}

void BodyStream::run_after_holds(SeriesWork* series, std::function<void()> func)
{
    std::unique_lock<std::mutex> lock(link_->mutex);
    if (link_->holds == 0)
    {
        lock.unlock();
        func();
        return;
    }
    link_->waiting = WFTaskFactory::create_conditional(new RunTask(std::move(func)));
    series->push_back(link_->waiting);
}

int BodyStream::body_piece(const void* data, size_t size)
{
    if (counter_ && counter_->piece(data, size) != 0)
    {
        error_ = errno;
        return -1;
    }
    received_ += size;
    if (!piece_)
        return BODY_CONTINUE;
    current_ = static_cast<const char*>(data);
    current_size_ = size;
    held_ = false;
    int error = 0;
    // What escapes the callback fails the request (400).
    detail::run_guarded([this, &error] { error = piece_(StringPiece(current_, current_size_)); },
                        [&error](const char* what) {
                            fprintf(stderr, "[MORVEL] Exception in body piece callback : %s\n",
                                    what);
                            error = EBADMSG;
                        });
    current_ = nullptr;
    if (error != 0)
    {
        error_ = error;
        errno = error;
        return -1;
    }
    return held_ ? BODY_HOLD : BODY_CONTINUE;
}

int BodyStream::body_end()
{
    unlink();
    if (counter_ && counter_->end() != 0)
    {
        error_ = errno;
        return -1;
    }
    ended_ = true;
    return 0;
}

void BodyStream::body_abort(int error)
{
    unlink();
    if (!ended_)
        aborted(error);
}

}  // namespace morvel
