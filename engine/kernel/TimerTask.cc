/*
 * Runs timer tasks: dispatch() turns the delay into a deadline, hands the task to a TimerQueue and
 * returns, and finish() later records the outcome and passes the task on through subtask_done().
 * Named timers are also linked, in dispatch order, into a per-name list so that cancel_by_name()
 * can find them. Removal from the queue decides between firing and cancelling: whoever takes the
 * task out of the heap completes it, so it finishes once.
 */
#include "kernel/detail/TimerTask.h"

#include <errno.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "kernel/detail/EventLoops.h"
#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

// Dispatched named timers by name. Lock order: this registry's mutex, then
// a TimerQueue's.
class NamedTimers
{
public:
    static NamedTimers& instance()
    {
        static NamedTimers *registry = new NamedTimers;
        return *registry;
    }

    std::mutex mutex;

    void link_locked(TimerTask *task)
    {
        List& list = lists_[task->name_];
        task->name_prev_ = list.tail;
        task->name_next_ = nullptr;
        if (list.tail)
            list.tail->name_next_ = task;
        else
            list.head = task;
        list.tail = task;
        task->listed_ = true;
    }

    void unlink_locked(TimerTask *task)
    {
        if (!task->listed_)
            return;
        auto it = lists_.find(task->name_);
        List& list = it->second;
        if (task->name_prev_)
            task->name_prev_->name_next_ = task->name_next_;
        else
            list.head = task->name_next_;
        if (task->name_next_)
            task->name_next_->name_prev_ = task->name_prev_;
        else
            list.tail = task->name_prev_;
        task->listed_ = false;
        // Dropping the empty list keeps the map from growing with names no longer in use.
        if (!list.head)
            lists_.erase(it);
    }

    TimerTask *first_locked(const std::string& name)
    {
        auto it = lists_.find(name);
        return it == lists_.end() ? nullptr : it->second.head;
    }

private:
    struct List
    {
        TimerTask *head = nullptr;
        TimerTask *tail = nullptr;
    };
    std::unordered_map<std::string, List> lists_;
};

TimerTask::TimerTask(long long delay_ns, timer_callback_t&& callback) :
    WFTimerTask(std::move(callback)),
    delay_ns_(delay_ns)
{
}

TimerTask::TimerTask(const std::string& name, long long delay_ns, timer_callback_t&& callback) :
    WFTimerTask(std::move(callback)),
    delay_ns_(delay_ns),
    name_(name),
    named_(true)
{
}

// Normalises the pair to non-negative nanoseconds: 1 second and -1 ns become 0 seconds and
// 999999999 ns, and a negative total gives 0. The cap of 3162240000 seconds keeps the product near
// 3.2e18, within a signed 64-bit value.
long long TimerTask::delay_of(time_t seconds, long nanoseconds)
{
    constexpr long long MAX_SECONDS = 100LL * 366 * 24 * 3600;
    long long s = static_cast<long long>(seconds);
    long long ns = nanoseconds;
    s += ns / 1000000000;
    ns %= 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        s--;
    }
    if (s < 0)
        return 0;
    if (s > MAX_SECONDS)
        s = MAX_SECONDS;
    return s * 1000000000 + ns;
}

void TimerTask::dispatch()
{
    if (Runtime::stopping()) {
        finish(WFT_STATE_ABORTED, 0);
        return;
    }

    // No heap is needed when there is nothing to wait for or to cancel. A named timer with zero
    // delay still goes through the queue, where cancel_by_name() can reach it.
    if (!named_ && delay_ns_ == 0) {
        EventLoops::instance().post(
            [this] { finish(Runtime::stopping() ? WFT_STATE_ABORTED : WFT_STATE_SUCCESS, 0); });
        return;
    }

    // The delay counts from here.
    deadline = clock::now() + std::chrono::nanoseconds(delay_ns_);
    queue_ = TimerQueue::pick();
    int ret;
    if (named_) {
        NamedTimers& registry = NamedTimers::instance();
        // Held across add() and link_locked(): the timer may fire on its loop at once, and
        // on_timer() must find it listed before it unlinks and finishes it.
        std::lock_guard<std::mutex> lock(registry.mutex);
        ret = queue_->add(this);
        if (ret == 0)
            registry.link_locked(this);
    } else {
        ret = queue_->add(this);
    }
    // Decides on the local alone, because after a successful add() the task may already have fired
    // and been deleted.
    if (ret < 0)
        finish(WFT_STATE_ABORTED, 0);
}

void TimerTask::on_timer(int state, int error)
{
    if (named_) {
        NamedTimers& registry = NamedTimers::instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.unlink_locked(this);
    }
    finish(state, error);
}

void TimerTask::finish(int state, int error)
{
    this->state = state;
    this->error = error;
    subtask_done();
}

int TimerTask::cancel_by_name(const std::string& name, size_t max)
{
    TimerTask *canceled = nullptr; // chained through name_next_
    int count = 0;
    {
        NamedTimers& registry = NamedTimers::instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        TimerTask *task = registry.first_locked(name);
        while (task && static_cast<size_t>(count) < max) {
            TimerTask *next = task->name_next_;
            // Not removable: it is firing right now and unlists itself.
            if (task->queue_->remove(task)) {
                registry.unlink_locked(task);
                task->name_next_ = canceled;
                canceled = task;
                count++;
            }
            task = next;
        }
    }
    while (canceled) {
        TimerTask *task = canceled;
        // Read the link before posting: the loop may finish and delete the task at once.
        canceled = task->name_next_;
        boost::asio::post(task->queue_->loop(),
                          [task] { task->finish(WFT_STATE_SYS_ERROR, ECANCELED); });
    }
    return count;
}

} // namespace kernel_detail
