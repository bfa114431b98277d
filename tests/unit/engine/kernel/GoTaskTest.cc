/*
 * Checks how go tasks bind their arguments, which thread runs them and what follows them, and what
 * state and error their callbacks see. Most tests create a task with the factory, let its lambdas
 * write to locals of the test, and hand it to run_and_wait, which starts it in a series of its own
 * and blocks until the series callback signals. That wait is what makes plain locals readable
 * afterwards, since the writes come from another thread. The queue test uses WFFacilities::go with
 * one WaitGroup for two tasks, and the last test runs no task but checks the queues and executor
 * that WFGlobal returns.
 */
#include "workflow/WFTaskFactory.h"

#include <errno.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/WFGlobal.h"

using kernel_detail::EventLoops;

namespace
{

struct Adder
{
    int base;
    void add(int n, int *out) const { *out = base + n; }
};

void set_string(std::string *out, const std::string& value)
{
    *out = value;
}

// Runs task in a series and waits for its callback.
template<class T>
void run_and_wait(T *task)
{
    WFFacilities::WaitGroup wg(1);
    Workflow::start_series_work(task, [&](const SeriesWork *) { wg.done(); });
    // gtest's ASSERT macros return from the enclosing function without a value, so this helper has
    // to stay void.
    ASSERT_TRUE(wait_for(wg));
}

} // namespace

TEST(GoTask, BindsArgumentsLikeStdBind)
{
    // Copies by default: later changes to the argument are not seen.
    int copied = 1;
    int seen_copy = 0;
    WFGoTask *by_value = WFTaskFactory::create_go_task(
        "bind", [&seen_copy](int v) { seen_copy = v; }, copied);
    // Changed between creation and run: a task that held a reference would report 2 below instead
    // of 1.
    copied = 2;
    run_and_wait(by_value);
    EXPECT_EQ(seen_copy, 1);

    // std::ref passes a reference.
    int target = 0;
    run_and_wait(WFTaskFactory::create_go_task(
        "bind", [](int& r) { r = 7; }, std::ref(target)));
    EXPECT_EQ(target, 7);

    // Member functions with an object pointer, and plain functions.
    Adder adder{40};
    int sum = 0;
    // Binds &adder as the object, 2 as n and &sum as out, so add stores 40 + 2 = 42. Only the
    // addresses are bound, so both locals must outlive the run.
    run_and_wait(WFTaskFactory::create_go_task("bind", &Adder::add, &adder, 2, &sum));
    EXPECT_EQ(sum, 42);

    std::string text;
    std::string value = "moved in";
    run_and_wait(WFTaskFactory::create_go_task("bind", set_string, &text, std::move(value)));
    EXPECT_EQ(text, "moved in");

    // Shared ownership through a copied argument stays alive until the run.
    auto shared = std::make_shared<int>(5);
    int read = 0;
    WFGoTask *keeps = WFTaskFactory::create_go_task(
        "bind", [&read](std::shared_ptr<int> p) { read = *p; }, shared);
    // Drops the test's own reference, which leaves the copy bound in the task to keep the int
    // alive.
    shared.reset();
    run_and_wait(keeps);
    EXPECT_EQ(read, 5);
}

TEST(GoTask, CallbackAndNextTaskRunOnTheComputeThread)
{
    std::thread::id func_thread, callback_thread, next_thread;
    // Starts as true, so the check below also fails if the function never ran.
    bool on_loop = true;
    WFGoTask *task = WFTaskFactory::create_go_task("threads", [&] {
        func_thread = std::this_thread::get_id();
        on_loop = EventLoops::current() != nullptr;
    });
    task->set_callback([&](WFGoTask *t) {
        callback_thread = std::this_thread::get_id();
        EXPECT_EQ(t->get_state(), WFT_STATE_SUCCESS);
        EXPECT_EQ(t->get_error(), 0);
        // InlineTask finishes inside dispatch(), so it records the thread on which the series
        // moves on after this callback.
        series_of(t)->push_back(
            new InlineTask([&](InlineTask *) { next_thread = std::this_thread::get_id(); }));
    });
    run_and_wait(task);
    EXPECT_NE(func_thread, std::this_thread::get_id());
    EXPECT_FALSE(on_loop);
    EXPECT_EQ(callback_thread, func_thread);
    EXPECT_EQ(next_thread, func_thread);
}

TEST(GoTask, NullFunctionGivesInvalidArgument)
{
    struct Case
    {
        const char *what;
        WFGoTask *task;
    };
    // Typed variables rather than literals, so that the factory gets a callable type whose value
    // happens to be null or empty.
    void (*null_fn)() = nullptr;
    std::function<void()> empty;
    Case cases[] = {
        {"null function pointer", WFTaskFactory::create_go_task("null", null_fn)},
        {"empty std::function", WFTaskFactory::create_go_task("null", empty)},
        {"null queue",
         WFTaskFactory::create_go_task(nullptr, WFGlobal::get_compute_executor(), [] {})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        int state = -100, error = -100;
        c.task->set_callback([&](WFGoTask *t) {
            state = t->get_state();
            error = t->get_error();
        });
        run_and_wait(c.task);
        EXPECT_EQ(state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(error, EINVAL);
    }
}

TEST(GoTask, TimedGoTaskReportsOverrunOrSuccess)
{
    struct Case
    {
        const char *what;
        long timeout_ns;
        int work_ms;
        int state;
        int error;
    };
    // clang-format off
    const Case cases[] = {
        // what        timeout      work  state               error
        {"overrun",    20000000L,   300,  WFT_STATE_SYS_ERROR, ETIMEDOUT},
        {"in time",    0, /* 2 s */ 0,    WFT_STATE_SUCCESS,   0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared, because the overrunning function outlives the callback: run_and_wait returns
        // after about 20 ms of the 300 ms, and the function must still have a flag to set.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The first row gives 0 s + 20,000,000 ns = 20 ms, the second 2 s + 0 ns.
        time_t seconds = c.timeout_ns ? 0 : 2;
        WFGoTask *task = WFTaskFactory::create_timedgo_task(
            seconds, c.timeout_ns, "timed",
            [finished](int ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                *finished = true;
            },
            c.work_ms);
        int state = -100, error = -100;
        bool finished_at_callback = false;
        task->set_callback([&](WFGoTask *t) {
            state = t->get_state();
            error = t->get_error();
            finished_at_callback = *finished;
        });
        run_and_wait(task);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(finished_at_callback, c.state == WFT_STATE_SUCCESS);
        // The overrunning function still runs to its end.
        EXPECT_TRUE(eventually([&] { return finished->load(); }));
    }
}

TEST(GoTask, QueueIsNotALock)
{
    // Two tasks of one queue run at the same time: the first waits until
    // the second has started.
    if (WFGlobal::get_compute_executor()->thread_count() < 2)
        GTEST_SKIP() << "needs two compute threads";
    std::atomic<bool> second_started{false};
    std::atomic<bool> first_saw_second{false};
    WFFacilities::WaitGroup wg(2);
    WFFacilities::go("not-a-lock", [&] {
        // If the queue were a lock, the second task could not start during this wait, which would
        // give false after 5 s. That is less than the 10 s of wait_for, so the test would fail on
        // the expectation and not on the wait.
        first_saw_second = eventually([&] { return second_started.load(); }, 5000);
        wg.done();
    });
    WFFacilities::go("not-a-lock", [&] {
        second_started = true;
        wg.done();
    });
    ASSERT_TRUE(wait_for(wg));
    EXPECT_TRUE(first_saw_second);
}

TEST(ExecQueue, OnePerNameForTheProcess)
{
    ExecQueue *a = WFGlobal::get_exec_queue("morvel1");
    EXPECT_EQ(a, WFGlobal::get_exec_queue("morvel1"));
    EXPECT_NE(a, WFGlobal::get_exec_queue("morvel-1"));
    EXPECT_NE(WFGlobal::get_exec_queue(""), nullptr);
    EXPECT_EQ(WFGlobal::get_compute_executor(), WFGlobal::get_compute_executor());
    EXPECT_GE(WFGlobal::get_compute_executor()->thread_count(), 1);
}
