#pragma once

#include <stdint.h>

#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/detail/IntrusiveList.h"

namespace net_detail
{

class DeadlineQueue;

// Something that can time out. Each armed Deadline names its owner and a
// kind, so one owner can hold several.
class DeadlineOwner
{
public:
    virtual void on_deadline(int kind) = 0;

protected:
    ~DeadlineOwner() = default;
};

// One pending timeout, embedded in its owner. Listed in the queue while
// armed.
struct Deadline : IntrusiveListNode
{
    Deadline(DeadlineOwner *owner, int kind) : owner(owner), kind(kind) {}

    bool armed() const { return listed(); }

    DeadlineOwner *owner;
    int kind;
    int64_t when = 0; // CLOCK_MONOTONIC, ms
};

// The timeouts of one event loop, driven by a single Asio timer. Entries
// are kept in one FIFO list per duration: an entry armed later for the same
// duration expires later, so arming is O(1) and the earliest deadline is
// the smallest list head. Most re-arms therefore touch no system timer.
//
// Loop thread only.
class DeadlineQueue
{
public:
    explicit DeadlineQueue(boost::asio::io_context& ioc);

    // (Re)arms d to expire ms milliseconds from now (ms >= 0), never
    // earlier: deadlines are kept in whole milliseconds, so "now" is rounded
    // up. The second form takes "now" (ns, CLOCK_MONOTONIC) from the caller.
    void arm(Deadline *d, int ms) { arm(d, ms, now_ns()); }
    void arm(Deadline *d, int ms, int64_t now_ns);
    void disarm(Deadline *d);

    // Cancels the system timer (nothing fires afterwards until arm()).
    void cancel();

    static int64_t now_ns();
    static int64_t now_ms(); // rounded down

private:
    void schedule(int64_t when);
    void on_timer();

    using List = IntrusiveList<Deadline>;

    boost::asio::steady_timer timer_;
    std::map<int, List> lists_; // by duration; map nodes never move
    size_t armed_ = 0;
    bool timer_pending_ = false;
    int64_t timer_when_ = 0;
};

} // namespace net_detail
