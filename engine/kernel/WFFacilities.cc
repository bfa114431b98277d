/*
 * Offers a counter that threads can block on until it reaches zero, and a sleep built from it and
 * a timer task.
 */
#include "workflow/WFFacilities.h"

#include <chrono>

void WFFacilities::usleep(unsigned int microseconds)
{
    // Capturing the local by reference works because wait() returns after the callback's done().
    // Do not call this on an event loop thread: a non-zero timer would land on the very loop being
    // blocked.
    WaitGroup wait_group(1);
    WFTaskFactory::create_timer_task(microseconds, [&wait_group](WFTimerTask *) {
        wait_group.done();
    })->start();
    wait_group.wait();
}

void WFFacilities::WaitGroup::done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (nleft_ > 0 && --nleft_ == 0)
        cond_.notify_all();
}

void WFFacilities::WaitGroup::add(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nleft_ += n;
    if (nleft_ <= 0) {
        nleft_ = 0;
        cond_.notify_all();
    }
}

void WFFacilities::WaitGroup::wait() const
{
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return nleft_ == 0; });
}

std::future_status WFFacilities::WaitGroup::wait(int timeout_ms) const
{
    if (timeout_ms < 0) {
        wait();
        return std::future_status::ready;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool ready =
        cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return nleft_ == 0; });
    return ready ? std::future_status::ready : std::future_status::timeout;
}
