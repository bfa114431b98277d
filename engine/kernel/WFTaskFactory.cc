/*
 * Builds tasks of the kernel's concrete types and returns them as their public base types, and
 * forwards cancel and signal requests to the code that looks them up by name. Creation starts
 * nothing: a timer's delay counts from its dispatch, and a named timer becomes visible to
 * cancel_by_name() at that point, not here. The overloads differ mainly in which defaults they
 * fill in before calling a shared constructor or static method.
 */
#include "workflow/WFTaskFactory.h"

#include "kernel/detail/ConditionalRegistry.h"
#include "kernel/detail/FileIOTask.h"
#include "kernel/detail/GoTask.h"
#include "kernel/detail/TimerTask.h"

using kernel_detail::Conditional;
using kernel_detail::FileIOTask;
using kernel_detail::FileOpenTask;
using kernel_detail::GoTask;
using kernel_detail::TimedGoTask;
using kernel_detail::TimerTask;

WFGoTask *WFTaskFactory::new_go_task(ExecQueue *queue, Executor *executor,
                                     std::function<void()>&& go, bool timed, time_t seconds,
                                     long nanoseconds)
{
    // Time values are ignored for an untimed task; for a timed one they go through the timers'
    // delay_of(), so both share normalisation and cap.
    if (!timed)
        return new GoTask(queue, executor, std::move(go));
    return new TimedGoTask(queue, executor, std::move(go),
                           TimerTask::delay_of(seconds, nanoseconds));
}

WFTimerTask *WFTaskFactory::create_timer_task(time_t seconds, long nanoseconds,
                                              timer_callback_t callback)
{
    // Out-of-range parts are folded in by delay_of(): 1 second and 1500000000 ns give 2500000000
    // ns, and a negative total becomes 0.
    return new TimerTask(TimerTask::delay_of(seconds, nanoseconds), std::move(callback));
}

WFTimerTask *WFTaskFactory::create_timer_task(unsigned int microseconds, timer_callback_t callback)
{
    // Widened before multiplying: 5000000 microseconds make 5000000000 ns, which does not fit in a
    // 32-bit unsigned int.
    return new TimerTask(static_cast<long long>(microseconds) * 1000, std::move(callback));
}

WFTimerTask *WFTaskFactory::create_timer_task(timer_callback_t callback)
{
    // Zero delay without a name takes the short path in dispatch(), posted to an event loop
    // without entering a TimerQueue.
    return new TimerTask(0, std::move(callback));
}

WFTimerTask *WFTaskFactory::create_timer_task(const std::string& timer_name, time_t seconds,
                                              long nanoseconds, timer_callback_t callback)
{
    return new TimerTask(timer_name, TimerTask::delay_of(seconds, nanoseconds),
                         std::move(callback));
}

int WFTaskFactory::cancel_by_name(const std::string& timer_name)
{
    // The largest size_t serves as no limit. The return value counts the timers actually
    // cancelled; ones not yet dispatched or already firing are left out.
    return TimerTask::cancel_by_name(timer_name, static_cast<size_t>(-1));
}

int WFTaskFactory::cancel_by_name(const std::string& timer_name, size_t max)
{
    return TimerTask::cancel_by_name(timer_name, max);
}

WFConditional *WFTaskFactory::create_conditional(SubTask *task)
{
    return new Conditional(task, nullptr);
}

WFConditional *WFTaskFactory::create_conditional(SubTask *task, void **msgbuf)
{
    return new Conditional(task, msgbuf);
}

WFConditional *WFTaskFactory::create_conditional(const std::string& cond_name, SubTask *task)
{
    return new Conditional(cond_name, task, nullptr);
}

WFConditional *WFTaskFactory::create_conditional(const std::string& cond_name, SubTask *task,
                                                 void **msgbuf)
{
    return new Conditional(cond_name, task, msgbuf);
}

int WFTaskFactory::signal_by_name(const std::string& cond_name)
{
    return Conditional::signal_by_name(cond_name, nullptr, nullptr, static_cast<size_t>(-1));
}

int WFTaskFactory::signal_by_name(const std::string& cond_name, void *msg)
{
    return Conditional::signal_by_name(cond_name, msg, nullptr, static_cast<size_t>(-1));
}

int WFTaskFactory::signal_by_name(const std::string& cond_name, void *msg, size_t max)
{
    return Conditional::signal_by_name(cond_name, msg, nullptr, max);
}

int WFTaskFactory::signal_each(const std::string& cond_name, void *const msg[], size_t max)
{
    // Without this check a null array would read as a plain signal with a null message, the same
    // call signal_by_name() makes.
    if (!msg)
        return 0;
    return Conditional::signal_by_name(cond_name, nullptr, msg, max);
}

WFFileIOTask *WFTaskFactory::create_pread_task(int fd, void *buf, size_t count, off_t offset,
                                               fio_callback_t callback)
{
    return new FileIOTask(FileIOTask::READ, fd, buf, count, offset, std::move(callback));
}

WFFileIOTask *WFTaskFactory::create_pwrite_task(int fd, const void *buf, size_t count, off_t offset,
                                                fio_callback_t callback)
{
    // The cast is there because reads and writes share one constructor taking void *.
    return new FileIOTask(FileIOTask::WRITE, fd, const_cast<void *>(buf), count, offset,
                          std::move(callback));
}

WFFileIOTask *WFTaskFactory::create_pread_task(const std::string& path, void *buf, size_t count,
                                               off_t offset, fio_callback_t callback)
{
    return new FileIOTask(FileIOTask::READ, path, buf, count, offset, std::move(callback));
}

WFFileIOTask *WFTaskFactory::create_pwrite_task(const std::string& path, const void *buf,
                                                size_t count, off_t offset, fio_callback_t callback)
{
    return new FileIOTask(FileIOTask::WRITE, path, const_cast<void *>(buf), count, offset,
                          std::move(callback));
}

WFFileIOTask *WFTaskFactory::create_replace_task(const std::string& path, const void *buf,
                                                 size_t count, fio_callback_t callback)
{
    // Offset is fixed at 0, as a replace takes no position from the caller.
    return new FileIOTask(FileIOTask::REPLACE, path, const_cast<void *>(buf), count, 0,
                          std::move(callback));
}

WFFileOpenTask *WFTaskFactory::create_open_task(const std::string& path, fopen_callback_t callback)
{
    return new FileOpenTask(path, std::move(callback));
}

WFEmptyTask *WFTaskFactory::create_empty_task()
{
    return new WFEmptyTask;
}
