/*
 * Keeps pending timers in binary min-heaps ordered by deadline, one per event loop, and wakes the
 * loop with a single asio timer set to the earliest deadline. A dispatched entry goes through
 * pick() and add(); on_wait() later takes the due ones out and calls on_timer(), unless remove()
 * got there first. The mutex guards the heap, armed_ and the flags, while the asio timer of a
 * running loop is touched on that loop's own thread. At shutdown abort_all() closes the queues and
 * completes what is left as aborted.
 */
#include "kernel/detail/TimerQueue.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "kernel/detail/EventLoops.h"
#include "workflow/WFTask.h"

namespace kernel_detail
{

namespace
{
constexpr TimerEntry::clock::time_point NOT_ARMED = TimerEntry::clock::time_point::max();
}

std::vector<TimerQueue *>& TimerQueue::queues()
{
    // Built once, on first use, and never freed, so timers can still reach their queue during
    // process exit. The order follows the loop numbers, which lets of_loop() index it directly.
    static std::vector<TimerQueue *> *all = [] {
        EventLoops& loops = EventLoops::instance();
        auto *created = new std::vector<TimerQueue *>;
        for (size_t i = 0; i < loops.size(); i++)
            created->push_back(new TimerQueue(loops.loop(i)));
        return created;
    }();
    return *all;
}

namespace
{
std::atomic<bool> g_started{false};
}

TimerQueue *TimerQueue::of_loop(size_t index)
{
    std::vector<TimerQueue *>& all = queues();
    // Tells abort_all() that queues exist; without the flag, shutdown would build them just to
    // find them empty.
    g_started.store(true, std::memory_order_release);
    return all[index];
}

TimerQueue *TimerQueue::pick()
{
    int index = EventLoops::current_index();
    if (index < 0)
        index = static_cast<int>(EventLoops::instance().next_index());
    return of_loop(static_cast<size_t>(index));
}

TimerQueue::TimerQueue(boost::asio::io_context& ioc) : ioc_(ioc), timer_(ioc), armed_(NOT_ARMED)
{
}

// Moves go through here so that heap_index_ follows the node; remove() relies on it to find its
// entry without a search.
void TimerQueue::place(size_t i, const Node& node)
{
    heap_[i] = node;
    node.entry->heap_index_ = static_cast<ptrdiff_t>(i);
}

void TimerQueue::sift_up(size_t i)
{
    Node node = heap_[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!(node.deadline < heap_[parent].deadline))
            break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, node);
}

void TimerQueue::sift_down(size_t i)
{
    size_t n = heap_.size();
    Node node = heap_[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && heap_[child + 1].deadline < heap_[child].deadline)
            child++;
        if (!(heap_[child].deadline < node.deadline))
            break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, node);
}

void TimerQueue::erase_at(size_t i)
{
    heap_[i].entry->heap_index_ = -1;
    Node last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size())
        return;
    place(i, last);
    // The former last node can come from another branch and be earlier than its new parent.
    // Erasing 11 from deadlines 1, 10, 2, 11, 12, 3, 4 puts 4 under 10, so it must move up to
    // index 1.
    if (i > 0 && last.deadline < heap_[(i - 1) / 2].deadline)
        sift_up(i);
    else
        sift_down(i);
}

int TimerQueue::add(TimerEntry *e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return -1;
    heap_.push_back(Node{e->deadline, e});
    sift_up(heap_.size() - 1);
    if (e->deadline < armed_) {
        if (EventLoops::current() == &ioc_) {
            arm_locked();
        } else if (!rearm_posted_) {
            // Another thread must not touch the asio timer, so it posts rearm() to the loop. One
            // pending post covers further adds, because rearm() reads the heap top when it runs.
            rearm_posted_ = true;
            boost::asio::post(ioc_, [this] { rearm(); });
        }
    }
    return 0;
}

bool TimerQueue::remove(TimerEntry *e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (e->heap_index_ < 0)
        return false;
    // The asio timer may stay armed for it; that wakeup finds nothing due.
    erase_at(static_cast<size_t>(e->heap_index_));
    return true;
}

void TimerQueue::arm_locked()
{
    if (heap_.empty() || closed_) {
        if (armed_ != NOT_ARMED) {
            armed_ = NOT_ARMED;
            timer_.cancel();
        }
        return;
    }
    auto top = heap_[0].deadline;
    if (top == armed_)
        return;
    // Every arm cancels the wait before it, so exactly one is outstanding.
    armed_ = top;
    timer_.expires_at(top);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted)
            on_wait();
    });
}

void TimerQueue::rearm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rearm_posted_ = false;
    if (!heap_.empty() && heap_[0].deadline < armed_)
        arm_locked();
}

void TimerQueue::on_wait()
{
    std::vector<TimerEntry *> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = NOT_ARMED;
        auto now = TimerEntry::clock::now();
        while (!heap_.empty() && heap_[0].deadline <= now) {
            due.push_back(heap_[0].entry);
            erase_at(0);
        }
        arm_locked();
    }
    // Called without the lock: a callback may add a timer to this same queue, and the mutex is not
    // recursive.
    for (TimerEntry *e : due)
        e->on_timer(WFT_STATE_SUCCESS, 0);
}

void TimerQueue::abort_here()
{
    std::vector<TimerEntry *> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock that empties the heap, so a later add() is refused instead of
        // leaving an entry behind.
        closed_ = true;
        all.reserve(heap_.size());
        for (Node& node : heap_) {
            node.entry->heap_index_ = -1;
            all.push_back(node.entry);
        }
        heap_.clear();
        arm_locked();
    }
    for (TimerEntry *e : all)
        e->on_timer(WFT_STATE_ABORTED, 0);
}

void TimerQueue::abort_all()
{
    if (!g_started.load(std::memory_order_acquire))
        return;
    std::vector<TimerQueue *>& all = queues();
    // With no loop running, a posted job would not execute and the wait below would hang, so the
    // caller's thread does the work.
    if (!EventLoops::instance().running()) {
        for (TimerQueue *queue : all)
            queue->abort_here();
        return;
    }
    std::mutex mutex;
    std::condition_variable cond;
    size_t left = all.size();
    for (TimerQueue *queue : all) {
        boost::asio::post(queue->ioc_, [&, queue] {
            queue->abort_here();
            std::lock_guard<std::mutex> lock(mutex);
            if (--left == 0)
                cond.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return left == 0; });
}

} // namespace kernel_detail
