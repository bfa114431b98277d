#pragma once

#include <stddef.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kernel_detail
{

// Something waiting in a TimerQueue. on_timer() runs on the queue's loop
// thread once the deadline has passed (WFT_STATE_SUCCESS) or at process
// exit (WFT_STATE_ABORTED); it is not called for an entry taken out with
// remove().
class TimerEntry
{
public:
    using clock = std::chrono::steady_clock;

    clock::time_point deadline;

    virtual void on_timer(int state, int error) = 0;

protected:
    ~TimerEntry() = default;

private:
    ptrdiff_t heap_index_ = -1; // -1: not in a queue. Under the queue's mutex.
    friend class TimerQueue;
};

// One per event loop: a binary heap of entries ordered by deadline, and one
// asio timer on the loop set to the earliest. Entries may be added and
// removed from any thread; they fire on the loop's thread, never before
// their deadline.
class TimerQueue
{
public:
    // The queue of the calling thread's loop, or of the next loop (round
    // robin) off the loops. Starts the loops.
    static TimerQueue *pick();

    static TimerQueue *of_loop(size_t index);

    // Adds e (deadline set). Returns 0, or -1 once the queue is closed at
    // process exit (e is not added; the caller finishes it as aborted).
    int add(TimerEntry *e);

    // Takes e out if it is still waiting; true if so (on_timer will not be
    // called, the caller finishes it).
    bool remove(TimerEntry *e);

    boost::asio::io_context& loop() { return ioc_; }

    // Process exit: closes every queue and fires what waits with
    // WFT_STATE_ABORTED on its loop; returns when that is done.
    static void abort_all();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

private:
    struct Node
    {
        TimerEntry::clock::time_point deadline;
        TimerEntry *entry;
    };

    explicit TimerQueue(boost::asio::io_context& ioc);
    ~TimerQueue() = delete; // lives until the process ends

    static std::vector<TimerQueue *>& queues();

    void arm_locked(); // loop thread only
    void on_wait();    // loop thread
    void rearm();      // loop thread, posted by add()
    void abort_here(); // loop thread

    void sift_up(size_t i);
    void sift_down(size_t i);
    void place(size_t i, const Node& node);
    void erase_at(size_t i);

    boost::asio::io_context& ioc_;
    boost::asio::steady_timer timer_;
    std::mutex mutex_;
    std::vector<Node> heap_;
    TimerEntry::clock::time_point armed_; // expiry the asio timer waits for; max: none
    bool rearm_posted_ = false;
    bool closed_ = false;
};

} // namespace kernel_detail
