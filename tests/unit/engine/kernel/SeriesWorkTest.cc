/*
 * Checks in which order a series runs its tasks and callbacks, when the series and its tasks are
 * freed, and that long chains of instant tasks do not use up the stack. A typical test builds a
 * series, starts it, waits on a WaitGroup that a callback signals, and compares the names recorded
 * on the way. Timers and go tasks stand for work that ends on other threads, InlineTask for work
 * that ends inside dispatch(). OwningSeries and OwnedTask belong together: the task does not free
 * itself, because the series that holds it in its last-task slot deletes it.
 */
#include "workflow/Workflow.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "workflow/WFTaskFactory.h"

namespace
{

// Records names in run order; safe for tasks that run on other threads.
struct Trace
{
    std::mutex mutex;
    std::vector<std::string> names;

    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

// A 1 ms timer that records name before it calls more, so what more records comes after it. The
// callback copies name and more but refers to trace, which must outlive the run.
WFTimerTask *named_timer(Trace& trace, const std::string& name,
                         std::function<void(WFTimerTask *)> more = nullptr)
{
    return WFTaskFactory::create_timer_task(0, 1000000, [&trace, name, more](WFTimerTask *t) {
        trace.add(name);
        if (more)
            more(t);
    });
}

} // namespace

TEST(SeriesWork, RunsTasksInOrderOneAtATime)
{
    Trace trace;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    WFFacilities::WaitGroup wg(1);

    SeriesWork *series = Workflow::create_series_work(named_timer(trace, "a"),
                                                      [&](const SeriesWork *) { wg.done(); });
    // Captures name by value, because the temporary string behind the parameter is gone when the
    // task runs.
    auto go = [&](const std::string& name) {
        return WFTaskFactory::create_go_task("series-order", [&, name] {
            // fetch_add returns the count before the increment, so anything but 0 means that
            // another go task is still in its body.
            if (running.fetch_add(1) != 0)
                overlap = true;
            // Stretches the body so that an overlap has time to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            trace.add(name);
            running.fetch_sub(1);
        });
    };
    series->push_back(go("b"));
    *series << named_timer(trace, "c") << go("d") << go("e");
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(overlap);
}

TEST(SeriesWork, PushFrontRunsNextBeforeQueuedTasks)
{
    Trace trace;
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series = Workflow::create_series_work(
        named_timer(trace, "a",
                    [&](WFTimerTask *t) {
                        // Pushed in reverse: the second push_front goes ahead of the first, so
                        // front1 runs before front2, and both before b, which was queued earlier.
                        series_of(t)->push_front(named_timer(trace, "front2"));
                        series_of(t)->push_front(named_timer(trace, "front1"));
                    }),
        [&](const SeriesWork *) { wg.done(); });
    series->push_back(named_timer(trace, "b"));
    series->push_back(named_timer(trace, "c"));
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "front1", "front2", "b", "c"}));
}

TEST(SeriesWork, TasksPushedFromCallbackRunAfterItAndBeforeLastTask)
{
    Trace trace;
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series = Workflow::create_series_work(
        named_timer(trace, "a",
                    [&](WFTimerTask *t) {
                        trace.add("a-callback-end");
                        // Goes behind b, which is already queued, but ahead of "last", which waits
                        // in the last-task slot and not in the queue.
                        series_of(t)->push_back(named_timer(trace, "pushed"));
                    }),
        named_timer(trace, "last"), [&](const SeriesWork *) { wg.done(); });
    series->push_back(named_timer(trace, "b"));
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(),
              (std::vector<std::string>{"a", "a-callback-end", "b", "pushed", "last"}));
}

TEST(SeriesWork, SeriesCallbackRunsAfterLastTaskCallbackWithContext)
{
    Trace trace;
    WFFacilities::WaitGroup wg(1);
    int context_value = 42;
    void *seen_context = nullptr;
    bool finished_in_callback = false;
    std::thread::id last_task_thread, series_thread;

    SeriesWork *series = Workflow::create_series_work(
        named_timer(trace, "a"),
        named_timer(trace, "last",
                    [&](WFTimerTask *) { last_task_thread = std::this_thread::get_id(); }),
        [&](const SeriesWork *s) {
            trace.add("series");
            seen_context = s->get_context();
            finished_in_callback = s->is_finished();
            series_thread = std::this_thread::get_id();
            wg.done();
        });
    series->set_context(&context_value);
    EXPECT_FALSE(series->is_finished());
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "last", "series"}));
    EXPECT_EQ(seen_context, &context_value);
    EXPECT_TRUE(finished_in_callback);
    // The series callback follows the last task's callback on the same thread, with no switch in
    // between.
    EXPECT_EQ(last_task_thread, series_thread);
}

TEST(SeriesWork, CancelDropsLaterTasksWithoutCallbacksButRunsSeriesCallback)
{
    Trace trace;
    WFFacilities::WaitGroup wg(1);
    bool later_destroyed = false;
    bool last_destroyed = false;
    bool canceled_seen = false;

    // When the callback of a cancels, b and c are queued and the last-task slot is filled. None of
    // the three may record its name, yet the series callback still has to run and see the canceled
    // state.
    SeriesWork *series = Workflow::create_series_work(
        named_timer(trace, "a", [&](WFTimerTask *t) { series_of(t)->cancel(); }),
        new InlineTask([&](InlineTask *) { trace.add("last"); }, &last_destroyed),
        [&](const SeriesWork *s) {
            canceled_seen = s->is_canceled();
            trace.add("series");
            wg.done();
        });
    series->push_back(new InlineTask([&](InlineTask *) { trace.add("b"); }, &later_destroyed));
    series->push_back(named_timer(trace, "c"));
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "series"}));
    // ~InlineTask sets these flags, so they show that the dropped tasks were deleted and not
    // merely skipped.
    EXPECT_TRUE(later_destroyed);
    EXPECT_TRUE(last_destroyed);
    EXPECT_TRUE(canceled_seen);
}

TEST(SeriesWork, DismissFreesUnstartedSeriesAndItsTasks)
{
    bool first = false, second = false, last = false;
    bool callback_ran = false;
    SeriesWork *series = Workflow::create_series_work(
        new InlineTask(nullptr, &first), new InlineTask(nullptr, &last),
        [&](const SeriesWork *) { callback_ran = true; });
    series->push_back(new InlineTask(nullptr, &second));
    // Takes the place of start(). The first, queued and last tasks must be gone when it returns,
    // since the flags are read right away.
    series->dismiss();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(last);
    EXPECT_FALSE(callback_ran);
}

TEST(SeriesWork, TaskDismissFreesTaskOutsideAnySeries)
{
    bool destroyed = false;
    InlineTask *task = new InlineTask(nullptr, &destroyed);
    task->dismiss();
    EXPECT_TRUE(destroyed);

    // Factory tasks too (ASan reports a leak otherwise).
    WFTaskFactory::create_timer_task(1, 0, nullptr)->dismiss();
    WFTaskFactory::create_go_task("dismissed", [] {})->dismiss();
    // Dismissing the conditional has to free the InlineTask inside it as well.
    WFTaskFactory::create_conditional("dismissed", new InlineTask)->dismiss();
}

TEST(SeriesWork, LongSynchronousChainRunsWithoutRecursion)
{
    // 1,000,000 tasks finishing inside dispatch(): recursion would need far
    // more stack than a thread has.
    constexpr int N = 1000000;
    // A plain int is enough, as the tasks of one series run one after another.
    int count = 0;
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series =
        Workflow::create_series_work(nullptr, [&](const SeriesWork *) { wg.done(); });
    for (int i = 0; i < N; i++)
        series->push_back(new InlineTask([&](InlineTask *) { count++; }));
    series->start();
    // Sixty seconds in place of the default ten, to leave room for a million tasks.
    ASSERT_TRUE(wait_for(wg, 60000));
    EXPECT_EQ(count, N);
}

TEST(SeriesWork, ChainExtendedFromCallbacksRunsWithoutRecursion)
{
    constexpr int N = 300000;
    int count = 0;
    // Refers to itself, so it must stay alive until the chain has ended. Each InlineTask gets its
    // own copy of the function, but the captures in that copy still point at the locals here.
    // Unlike in the test above, the queue holds at most one task at a time.
    std::function<void(InlineTask *)> next = [&](InlineTask *t) {
        // The first N - 1 callbacks push a successor and the Nth does not, so N tasks run in all.
        if (++count < N)
            series_of(t)->push_back(new InlineTask(next));
    };
    WFFacilities::WaitGroup wg(1);
    Workflow::start_series_work(new InlineTask(next), [&](const SeriesWork *) { wg.done(); });
    ASSERT_TRUE(wait_for(wg, 60000));
    EXPECT_EQ(count, N);
}

TEST(SeriesWork, StartDispatchesFirstTaskAtOnceEvenFromCallback)
{
    // As a server's process step needs: the first task's dispatch() runs
    // inside start(), also when start() is called from a callback; what it
    // finishes continues after that callback.
    std::vector<std::string> trace; // all on this thread
    WFFacilities::WaitGroup wg(1);

    // Records the moment dispatch() is entered and then finishes as InlineTask does, so the trace
    // tells dispatch and callback apart.
    class Recording : public InlineTask
    {
    public:
        Recording(std::vector<std::string>& trace, std::function<void(InlineTask *)> fn) :
            InlineTask(std::move(fn)),
            trace_(trace)
        {
        }

    protected:
        void dispatch() override
        {
            trace_.push_back("inner-dispatch");
            InlineTask::dispatch();
        }

    private:
        std::vector<std::string>& trace_;
    };

    Workflow::start_series_work(
        new InlineTask([&](InlineTask *) {
            trace.push_back("outer-callback");
            Workflow::start_series_work(
                new Recording(trace, [&](InlineTask *) { trace.push_back("inner-callback"); }),
                [&](const SeriesWork *) { wg.done(); });
            // By now the inner start has returned: the inner dispatch() is in the trace, but the
            // inner callback is not, although subtask_done() has been called.
            trace.push_back("outer-callback-end");
        }),
        nullptr);
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace, (std::vector<std::string>{"outer-callback", "inner-dispatch",
                                               "outer-callback-end", "inner-callback"}));
}

TEST(SeriesWork, SeriesStartedFromCallbacksInLongChainDoNotRecurse)
{
    // Each callback starts the next series instead of pushing a task.
    constexpr int N = 300000;
    int count = 0;
    WFFacilities::WaitGroup wg(1);
    // Because start dispatches the first task at once, running its callback there too would nest
    // the calls 300,000 deep. The callback has to wait until the one that started it has returned.
    std::function<void(InlineTask *)> next = [&](InlineTask *) {
        if (++count < N)
            Workflow::start_series_work(new InlineTask(next), nullptr);
        else
            wg.done();
    };
    // None of these series has a callback, so the Nth task callback signals the WaitGroup itself.
    Workflow::start_series_work(new InlineTask(next), nullptr);
    ASSERT_TRUE(wait_for(wg, 60000));
    EXPECT_EQ(count, N);
}

TEST(SeriesWork, TasksPushedFromSeriesCallbackStillRun)
{
    Trace trace;
    WFFacilities::WaitGroup wg(1);
    int calls = 0;
    Workflow::start_series_work(named_timer(trace, "a"), [&](const SeriesWork *s) {
        trace.add("series");
        // Pushing here makes the series go on, so this callback runs again after "late". The count
        // stops the second call from pushing once more and lets it signal the end. The callback
        // gets a const pointer, hence the cast.
        if (++calls == 1)
            const_cast<SeriesWork *>(s)->push_back(named_timer(trace, "late"));
        else
            wg.done();
    });
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "series", "late", "series"}));
}

TEST(SeriesWork, EmptySeriesFinishesAtStart)
{
    bool ran = false;
    // Needs no WaitGroup: with no task to wait for, the callback must run inside this call, and
    // ran is read directly after it.
    Workflow::start_series_work(nullptr, [&](const SeriesWork *s) { ran = s->is_finished(); });
    EXPECT_TRUE(ran);
}

namespace
{

// A series subclass of the kind a server keeps per request: it owns a task
// of its own, kept in the last-task slot, which the constructor fills
// itself or leaves to set_last_task.
class OwningSeries : public SeriesWork
{
public:
    // Takes ownership of owned, whichever way it gets into the slot. The destructor writes to
    // destroyed, which must therefore outlive the series.
    OwningSeries(SubTask *first, SubTask *owned, std::atomic<bool> *destroyed, bool slot_in_ctor) :
        SeriesWork(first, slot_in_ctor ? owned : nullptr, nullptr),
        owned_(owned),
        destroyed_(destroyed)
    {
        if (!slot_in_ctor)
            set_last_task(owned);
    }
    ~OwningSeries() override
    {
        // In a series dismissed before it ran, owned_ is still in the slot. It is taken out before
        // the delete, so that the base class destructor, which runs after this body, does not find
        // a pointer to a freed task.
        if (get_last_task() == owned_)
            set_last_task(nullptr);
        delete owned_;
        *destroyed_ = true;
    }

private:
    SubTask *owned_;
    std::atomic<bool> *destroyed_;
};

// Its done() leaves freeing to the series.
class OwnedTask : public WFGenericTask
{
public:
    explicit OwnedTask(std::function<void()> fn) : fn_(std::move(fn)) {}

protected:
    void dispatch() override
    {
        // Set before subtask_done(), which reports the task as finished and leads to done().
        state = WFT_STATE_SUCCESS;
        subtask_done();
    }
    SubTask *done() override
    {
        // Unlike InlineTask::done(), this has no delete. No member is touched after pop(), as the
        // series deletes this task when it ends itself.
        SeriesWork *series = series_of(this);
        fn_();
        return series->pop();
    }

private:
    std::function<void()> fn_;
};

} // namespace

TEST(SeriesWork, SubclassIsDeletedAfterItsCallbackAndFreesItsOwnTask)
{
    for (bool slot_in_ctor : {false, true}) {
        SCOPED_TRACE(slot_in_ctor ? "slot filled by the constructor" : "set_last_task");
        std::atomic<bool> destroyed{false};
        Trace trace;
        WFFacilities::WaitGroup wg(1);
        SubTask *owned = new OwnedTask([&] { trace.add("owned"); });
        OwningSeries *series =
            new OwningSeries(named_timer(trace, "first"), owned, &destroyed, slot_in_ctor);
        EXPECT_EQ(series->get_last_task(), owned);
        // Being put in the slot also ties the task to the series, before anything has started.
        EXPECT_EQ(series_of(owned), series);
        series->set_callback([&](const SeriesWork *) {
            trace.add("series");
            wg.done();
        });
        series->start();
        ASSERT_TRUE(wait_for(wg));
        // The callback signals while the series still exists and its deletion follows on the other
        // thread, so the flag is polled. The wait also keeps the locals of this iteration alive
        // until the destructor has written to them.
        EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
        EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "owned", "series"}));

        // Dismissed before it ran: the owned task is freed once.
        std::atomic<bool> dismissed{false};
        (new OwningSeries(nullptr, new OwnedTask([] {}), &dismissed, slot_in_ctor))->dismiss();
        // Read without polling, because dismiss() deletes the series on the calling thread.
        EXPECT_TRUE(dismissed);
    }
}

TEST(SeriesWork, SeriesWithoutCallbackEndsAfterItsLastTask)
{
    // No series callback: the series is deleted right after the last task's
    // own callback, which saw the tasks pushed before it.
    std::atomic<bool> destroyed{false};
    Trace trace;
    OwningSeries *series = new OwningSeries(
        named_timer(trace, "first",
                    [&](WFTimerTask *t) { series_of(t)->push_back(named_timer(trace, "pushed")); }),
        new OwnedTask([&] { trace.add("owned"); }), &destroyed, true);
    series->start();
    // With no series callback to signal a WaitGroup, the flag set by the destructor marks the end,
    // and all names have been recorded by then.
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "pushed", "owned"}));
}

TEST(SeriesWork, NullTasksAreIgnored)
{
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series =
        Workflow::create_series_work(nullptr, [&](const SeriesWork *) { wg.done(); });
    // The series has no first task either, so the InlineTask streamed in below is the only one it
    // has to run.
    series->push_back(nullptr);
    series->push_front(nullptr);
    *series << nullptr << new InlineTask;
    series->start();
    ASSERT_TRUE(wait_for(wg));
}
