#include "net/detail/DeadlineQueue.h"

#include <time.h>

#include <chrono>

namespace net_detail
{

DeadlineQueue::DeadlineQueue(boost::asio::io_context& ioc) : timer_(ioc)
{
}

int64_t DeadlineQueue::now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t DeadlineQueue::now_ms()
{
    return now_ns() / 1000000;
}

void DeadlineQueue::arm(Deadline *d, int ms, int64_t now_ns)
{
    if (d->armed()) {
        List::remove(d);
        armed_--;
    }
    if (ms < 0)
        ms = 0;

    d->when = (now_ns + 999999) / 1000000 + ms;
    lists_[ms].push_back(d);
    armed_++;

    if (!timer_pending_ || d->when < timer_when_)
        schedule(d->when);
}

void DeadlineQueue::disarm(Deadline *d)
{
    if (d->armed()) {
        List::remove(d);
        armed_--;
    }
}

void DeadlineQueue::cancel()
{
    if (timer_pending_) {
        timer_.cancel();
        timer_pending_ = false;
    }
}

void DeadlineQueue::schedule(int64_t when)
{
    timer_pending_ = true;
    timer_when_ = when;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(when)));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A wait replaced by a later schedule() ends aborted; one that had
        // already expired may still end successfully, which only makes
        // on_timer() run once more than needed.
        if (ec != boost::asio::error::operation_aborted) {
            timer_pending_ = false;
            on_timer();
        }
    });
}

void DeadlineQueue::on_timer()
{
    int64_t now = now_ms();
    for (auto& item : lists_) {
        List& list = item.second;
        // An owner may arm or disarm any entry, this list's too, so the head
        // is read afresh each time; entries re-armed now expire later.
        while (Deadline *d = list.front()) {
            if (d->when > now)
                break;
            List::remove(d);
            armed_--;
            d->owner->on_deadline(d->kind);
        }
    }

    if (armed_ == 0)
        return;

    int64_t earliest = INT64_MAX;
    for (auto& item : lists_) {
        Deadline *d = item.second.front();
        if (d && d->when < earliest)
            earliest = d->when;
    }
    if (earliest != INT64_MAX && (!timer_pending_ || earliest < timer_when_))
        schedule(earliest);
}

} // namespace net_detail
