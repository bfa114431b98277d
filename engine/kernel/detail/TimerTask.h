#pragma once

#include <string>

#include "kernel/detail/TimerQueue.h"
#include "workflow/WFTask.h"

namespace kernel_detail
{

class TimerQueue;

// The engine's timer task. Waits in the TimerQueue of the dispatching
// thread's loop (or of the next loop); a zero delay is a plain post to the
// loop. Named timers are also listed under their name, from dispatch until
// they fire, for cancel_by_name.
class TimerTask : public WFTimerTask, public TimerEntry
{
public:
    // delay_ns >= 0.
    TimerTask(long long delay_ns, timer_callback_t&& callback);
    TimerTask(const std::string& name, long long delay_ns, timer_callback_t&& callback);

    // Cancels the dispatched, still waiting timers of that name (at most
    // max, oldest first); returns how many.
    static int cancel_by_name(const std::string& name, size_t max);

    // seconds + nanoseconds as a delay in ns, clamped to [0, ~100 years].
    static long long delay_of(time_t seconds, long nanoseconds);

protected:
    void dispatch() override;

private:
    void on_timer(int state, int error) override;
    void finish(int state, int error);

    long long delay_ns_;
    std::string name_;
    bool named_ = false;
    TimerQueue *queue_ = nullptr;
    // Link in the list of its name, under the name registry's mutex.
    TimerTask *name_prev_ = nullptr;
    TimerTask *name_next_ = nullptr;
    bool listed_ = false;

    friend class NamedTimers;
};

} // namespace kernel_detail
