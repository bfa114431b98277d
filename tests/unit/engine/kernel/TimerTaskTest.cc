/*
 * Checks timer tasks end to end: a delay is a lower bound counted from start(), callbacks run on
 * an event loop thread, and pending timers can be ended by name. Callbacks write into locals
 * captured by reference, and a WaitGroup holds the test until they have reported, so those locals
 * are read only after the wait. run_timer does this for a single timer, while the batch tests size
 * one WaitGroup for the whole set.
 */
#include "workflow/WFTaskFactory.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

namespace
{

using Clock = std::chrono::steady_clock;

// What one callback saw. The -100 defaults differ from the state and error values expected here,
// so a callback that never ran cannot pass for a success.
struct Fired
{
    int state = -100;
    int error = -100;
    bool on_loop = false;
    Clock::time_point at;
};

// Starts a timer and blocks until its callback has run. The timer must not have been started yet,
// and its callback is replaced, so callers pass nullptr when they create it. The lambda captures
// locals by reference, which is why the function waits before it returns.
Fired run_timer(WFTimerTask *timer, Clock::time_point *started = nullptr)
{
    Fired fired;
    WFFacilities::WaitGroup wg(1);
    timer->set_callback([&](WFTimerTask *t) {
        // The time is taken first so that the other reads do not add to the measured delay.
        fired.at = Clock::now();
        fired.state = t->get_state();
        fired.error = t->get_error();
        fired.on_loop = EventLoops::current() != nullptr;
        wg.done();
    });
    // Stamped just before start(), so the measured span covers the whole delay and can only come
    // out longer than it.
    if (started)
        *started = Clock::now();
    timer->start();
    EXPECT_TRUE(wait_for(wg));
    return fired;
}

} // namespace

TEST(TimerTask, NeverFiresEarly)
{
    struct Case
    {
        const char *what;
        time_t seconds;
        long nanoseconds;
        // A negative seconds value marks a row for the microseconds overload; the other rows use
        // seconds plus nanoseconds.
        unsigned int microseconds; // used when seconds < 0
        long long expect_us;
    };
    // clang-format off
    const Case cases[] = {
        // what                     s   ns            us       expected delay (us)
        {"1 ms as ns",              0,  1000000,      0,       1000},
        {"20 ms as ns",             0,  20000000,     0,       20000},
        {"ns above a second",       0,  1050000000,   0,       1050000},
        {"seconds and ns",          1,  20000000,     0,       1020000},
        {"1.5 ms in microseconds",  -1, 0,            1500,    1500},
        {"30 ms in microseconds",   -1, 0,            30000,   30000},
        {"1.02 s in microseconds",  -1, 0,            1020000, 1020000},
    };
    // clang-format on
    // All at once, each measured from its own start.
    constexpr size_t N = sizeof cases / sizeof cases[0];
    Fired fired[N];
    Clock::time_point started[N];
    WFFacilities::WaitGroup wg(N);
    for (size_t i = 0; i < N; i++) {
        const Case& c = cases[i];
        // The index is captured by value because the loop variable changes; each callback writes
        // only its own slot of the array, so no lock is needed.
        timer_callback_t callback = [&fired, &wg, i](WFTimerTask *t) {
            fired[i].at = Clock::now();
            fired[i].state = t->get_state();
            fired[i].error = t->get_error();
            fired[i].on_loop = EventLoops::current() != nullptr;
            wg.done();
        };
        WFTimerTask *timer =
            c.seconds >= 0 ? WFTaskFactory::create_timer_task(c.seconds, c.nanoseconds, callback)
                           : WFTaskFactory::create_timer_task(c.microseconds, callback);
        started[i] = Clock::now();
        timer->start();
    }
    ASSERT_TRUE(wait_for(wg));
    for (size_t i = 0; i < N; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // The cast truncates to whole microseconds, which loses nothing that matters: a wait of
        // 1000.9 us counts as 1000 and still meets an expected 1000.
        auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(fired[i].at - started[i]);
        EXPECT_GE(waited.count(), c.expect_us);
        EXPECT_EQ(fired[i].state, WFT_STATE_SUCCESS);
        EXPECT_EQ(fired[i].error, 0);
        EXPECT_TRUE(fired[i].on_loop);
    }
}

TEST(TimerTask, DelayStartsAtDispatchNotCreation)
{
    // The delay is 50 ms and the sleep below 60 ms. Counted from creation, the timer would be due
    // already and would fire almost at once after start(), failing the 50 ms check.
    WFTimerTask *timer = WFTaskFactory::create_timer_task(0, 50000000, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Clock::time_point started;
    Fired fired = run_timer(timer, &started);
    EXPECT_GE(fired.at - started, std::chrono::milliseconds(50));
}

TEST(TimerTask, ZeroAndNegativeDelaysFireAsynchronouslyOnALoop)
{
    struct Case
    {
        const char *what;
        WFTimerTask *timer;
    };
    // One row per way to create a timer that is due at once. The 0u literal is unsigned and so
    // selects the microseconds overload. Callbacks are left empty here because the loop below sets
    // them.
    Case cases[] = {
        {"0 s 0 ns", WFTaskFactory::create_timer_task(0, 0, nullptr)},
        {"0 us", WFTaskFactory::create_timer_task(0u, nullptr)},
        {"no delay", WFTaskFactory::create_timer_task(timer_callback_t())},
        {"negative", WFTaskFactory::create_timer_task(-5, 0, nullptr)},
        {"named, zero", WFTaskFactory::create_timer_task("zero-named", 0, 0, nullptr)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> returned{false};
        bool returned_first = false;
        WFFacilities::WaitGroup wg(1);
        c.timer->set_callback([&](WFTimerTask *t) {
            // True only if the handler that called start() had already gone on to set the flag,
            // which shows that start() did not run the callback inline.
            returned_first = returned.load();
            EXPECT_EQ(t->get_state(), WFT_STATE_SUCCESS);
            EXPECT_NE(EventLoops::current(), nullptr);
            wg.done();
        });
        // From inside a loop callback the "returned" ordering is exact:
        // the timer cannot fire before the posting handler returns.
        boost::asio::post(EventLoops::instance().loop(0), [&] {
            c.timer->start();
            returned = true;
        });
        // The wait also keeps this iteration's locals alive until the callback, which refers to
        // them, is done.
        ASSERT_TRUE(wait_for(wg));
        EXPECT_TRUE(returned_first);
    }
}

TEST(TimerTask, ManyPendingTimersAllFireInDeadlineOrder)
{
    // 100,000 timers pending at once, spread over 100 ms.
    constexpr int N = 100000;
    std::atomic<int> fired{0};
    std::atomic<int> early{0};
    WFFacilities::WaitGroup wg(N);
    for (int i = 0; i < N; i++) {
        // Delays run from 50 ms (i = 0) to 149 ms (i = 99) and then repeat, so 1,000 timers share
        // each delay.
        long ns = 50000000L + (i % 100) * 1000000L;
        auto started = Clock::now();
        // ns and started belong to one iteration and are copied; the counters and wg are shared by
        // reference and outlive the wait.
        WFTaskFactory::create_timer_task(0, ns, [&, ns, started](WFTimerTask *t) {
            if (Clock::now() - started < std::chrono::nanoseconds(ns))
                early++;
            if (t->get_state() == WFT_STATE_SUCCESS)
                fired++;
            wg.done();
        })->start();
    }
    ASSERT_TRUE(wait_for(wg, 60000));
    EXPECT_EQ(fired.load(), N);
    EXPECT_EQ(early.load(), 0);
}

TEST(TimerTask, CancelByNameEndsPendingTimersWithCanceled)
{
    constexpr int N = 5;
    std::atomic<int> canceled{0}, succeeded{0};
    // Five timers to cancel plus one to keep: a canceled timer still runs its callback, so each of
    // the six counts down once.
    WFFacilities::WaitGroup wg(N + 1);
    auto callback = [&](WFTimerTask *t) {
        if (t->get_state() == WFT_STATE_SYS_ERROR && t->get_error() == ECANCELED)
            canceled++;
        else if (t->get_state() == WFT_STATE_SUCCESS)
            succeeded++;
        wg.done();
    };
    auto started = Clock::now();
    for (int i = 0; i < N; i++)
        WFTaskFactory::create_timer_task("cancel-me", 60, 0, callback)->start();
    WFTaskFactory::create_timer_task("keep-me", 0, 10000000, callback)->start();

    // The limit of 2 ends two of the five, the call without a limit ends the other three, and a
    // further call finds none left under the name.
    EXPECT_EQ(WFTaskFactory::cancel_by_name("cancel-me", 2), 2);
    EXPECT_EQ(WFTaskFactory::cancel_by_name("cancel-me"), N - 2);
    EXPECT_EQ(WFTaskFactory::cancel_by_name("cancel-me"), 0);
    EXPECT_EQ(WFTaskFactory::cancel_by_name("nothing-by-this-name"), 0);

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(canceled.load(), N);
    EXPECT_EQ(succeeded.load(), 1);
    // The canceled timers had 60 s delays, so finishing within 30 s shows that their callbacks did
    // not wait for the deadline.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST(TimerTask, CancelOfFiredTimerFindsNothing)
{
    // run_timer returns only after the callback has run, so the cancel below comes after the timer
    // fired.
    Fired fired = run_timer(WFTaskFactory::create_timer_task("fired-already", 0, 1000000, nullptr));
    EXPECT_EQ(fired.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(WFTaskFactory::cancel_by_name("fired-already"), 0);
}

TEST(TimerTask, StartedOffTheLoopsFiresOnEveryLoop)
{
    // Round robin off the loops: with enough timers every loop gets some.
    EventLoops& loops = EventLoops::instance();
    // Four timers per loop, for example 8 timers for 2 loops.
    size_t n = loops.size() * 4;
    // Atomic counters, because callbacks may run on several loop threads at once. The index is
    // valid only on a loop, as current_index() gives -1 elsewhere.
    std::vector<std::atomic<int>> per_loop(loops.size());
    WFFacilities::WaitGroup wg(static_cast<int>(n));
    for (size_t i = 0; i < n; i++) {
        WFTaskFactory::create_timer_task(0, 1000000, [&](WFTimerTask *) {
            per_loop[EventLoops::current_index()]++;
            wg.done();
        })->start();
    }
    ASSERT_TRUE(wait_for(wg));
    for (size_t i = 0; i < loops.size(); i++)
        EXPECT_GT(per_loop[i].load(), 0) << "loop " << i;
}
