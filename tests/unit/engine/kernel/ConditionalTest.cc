/*
 * Checks how a conditional holds back the task it wraps until a signal reaches it, either through
 * its own signal() or by name through signal_by_name(), which returns how many conditionals it
 * released. Waiter puts a conditional around a zero-length timer and finishes its wait group when
 * the series ends, so a wait that times out means still held and one that completes means
 * released. The tests cover the order of signal and dispatch, message delivery, the limit on
 * releases, races between senders, and cancelling or dismissing.
 */
#include "workflow/WFTaskFactory.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"

namespace
{

// A conditional around a timer whose callback records the message the
// conditional received.
struct Waiter
{
    std::atomic<bool> released{false};
    void *msg = nullptr;
    WFFacilities::WaitGroup wg{1};
    WFConditional *cond = nullptr;

    // The callbacks capture this, so a Waiter must outlive its series. With named false the name
    // is ignored and the conditional is signalled through cond.
    explicit Waiter(const std::string& name, bool named = true)
    {
        WFTimerTask *timer =
            WFTaskFactory::create_timer_task(0, 0, [this](WFTimerTask *) { released = true; });
        cond = named ? WFTaskFactory::create_conditional(name, timer)
                     : WFTaskFactory::create_conditional(timer);
        Workflow::start_series_work(cond, [this](const SeriesWork *) { wg.done(); });
    }

    // Not started: the caller starts it later.
    Waiter(const std::string& name, int) : Waiter()
    {
        WFTimerTask *timer =
            WFTaskFactory::create_timer_task(0, 0, [this](WFTimerTask *) { released = true; });
        cond = WFTaskFactory::create_conditional(name, timer);
    }

    // For objects built with the int constructor; the other one has already started its series.
    void start()
    {
        Workflow::start_series_work(cond, [this](const SeriesWork *) { wg.done(); });
    }

    // The timer adds no delay of its own, so the series end follows the release closely. Asking
    // again after a true result is fine, as the wait group stays finished.
    bool released_within(int ms) { return wg.wait(ms) == std::future_status::ready; }

private:
    Waiter() = default;
};

} // namespace

TEST(Conditional, SignalAfterDispatchReleasesTaskWithMessage)
{
    int message = 3;
    WFFacilities::WaitGroup wg(1);
    void *seen = nullptr;
    WFTimerTask *timer = WFTaskFactory::create_timer_task(0, 0, nullptr);
    // The message lands in the released task's own user_data.
    WFConditional *cond =
        WFTaskFactory::create_conditional("after-dispatch", timer, &timer->user_data);
    timer->set_callback([&](WFTimerTask *t) { seen = t->user_data; });
    SeriesWork *series = Workflow::create_series_work(cond, [&](const SeriesWork *) { wg.done(); });
    series->start();

    // A zero-length timer would end well within 100 ms, so the timeout shows that the conditional
    // is holding it.
    EXPECT_EQ(wg.wait(100), std::future_status::timeout); // still held
    EXPECT_EQ(WFTaskFactory::signal_by_name("after-dispatch", &message), 1);
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(seen, &message);
}

TEST(Conditional, SignalBeforeDispatchPassesStraightThrough)
{
    // The literal 0 selects the int overload, which leaves the series unstarted; a bool would
    // select the other one.
    Waiter waiter("before-dispatch", 0);
    // Returns 1 although nothing was dispatched: the name is registered at creation, and the
    // signal is kept until start().
    EXPECT_EQ(WFTaskFactory::signal_by_name("before-dispatch"), 1);
    waiter.start();
    EXPECT_TRUE(waiter.released_within(WAIT_MS));
}

TEST(Conditional, SignalToEmptyNameIsLost)
{
    EXPECT_EQ(WFTaskFactory::signal_by_name("nobody-here"), 0);
    EXPECT_EQ(WFTaskFactory::signal_by_name("nobody-here", nullptr, 5), 0);
    // Not remembered: a conditional created afterwards still waits.
    Waiter waiter("nobody-here");
    EXPECT_FALSE(waiter.released_within(100));
    EXPECT_EQ(WFTaskFactory::signal_by_name("nobody-here"), 1);
    EXPECT_TRUE(waiter.released_within(WAIT_MS));
    // Released ones are unregistered.
    EXPECT_EQ(WFTaskFactory::signal_by_name("nobody-here"), 0);
}

TEST(Conditional, SignalByNameWakesAllOrAtMostMaxOldestFirst)
{
    constexpr int N = 5;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < N; i++)
        waiters.emplace_back(new Waiter("many"));

    // With five waiting and a limit of 2, the two created first are released. waiters[2] stays
    // held, and the next signal, without a limit, returns 5 - 2 = 3.
    EXPECT_EQ(WFTaskFactory::signal_by_name("many", nullptr, 2), 2);
    EXPECT_TRUE(waiters[0]->released_within(WAIT_MS));
    EXPECT_TRUE(waiters[1]->released_within(WAIT_MS));
    EXPECT_FALSE(waiters[2]->released_within(50));

    EXPECT_EQ(WFTaskFactory::signal_by_name("many"), N - 2);
    for (auto& w : waiters)
        EXPECT_TRUE(w->released_within(WAIT_MS));
}

TEST(Conditional, ArrayFormGivesEachConditionalItsOwnMessage)
{
    int values[3] = {10, 20, 30};
    int *msgs[3] = {&values[0], &values[1], &values[2]};
    void *seen[3] = {};
    WFFacilities::WaitGroup wg(3);
    for (int i = 0; i < 3; i++) {
        void **slot = &seen[i];
        WFConditional *cond =
            WFTaskFactory::create_conditional("array", WFTaskFactory::create_empty_task(), slot);
        Workflow::start_series_work(cond, [&](const SeriesWork *) { wg.done(); });
    }
    // Messages are handed out in creation order: the first conditional gets msgs[0], so seen[0]
    // becomes &values[0], and so on up to seen[2].
    EXPECT_EQ(WFTaskFactory::signal_by_name("array", msgs, 3), 3);
    ASSERT_TRUE(wait_for(wg));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(seen[i], &values[i]) << i;
}

TEST(Conditional, DirectSignalOfUnnamedConditional)
{
    Waiter waiter("", false);
    EXPECT_FALSE(waiter.released_within(50));
    int msg = 1;
    waiter.cond->signal(&msg);
    EXPECT_TRUE(waiter.released_within(WAIT_MS));
}

TEST(Conditional, CancelledOrDismissedConditionalFreesItsTask)
{
    // In a cancelled series: never dispatched, deleted with its task (ASan
    // finds a leak otherwise), and unregistered.
    bool task_freed = false;
    WFFacilities::WaitGroup wg(1);
    WFConditional *cond =
        WFTaskFactory::create_conditional("cancelled", new InlineTask(nullptr, &task_freed));
    SeriesWork *series =
        Workflow::create_series_work(new InlineTask([](InlineTask *t) { series_of(t)->cancel(); }),
                                     [&](const SeriesWork *) { wg.done(); });
    // Queued behind the task that cancels the series, so its turn would come after the cancel.
    series->push_back(cond);
    series->start();
    ASSERT_TRUE(wait_for(wg));
    EXPECT_TRUE(task_freed);
    EXPECT_EQ(WFTaskFactory::signal_by_name("cancelled"), 0);

    bool dismissed_freed = false;
    // Belongs to no series, so dismiss() is what frees it, and the flag can be checked right after
    // the call.
    WFTaskFactory::create_conditional("dismissed-cond", new InlineTask(nullptr, &dismissed_freed))
        ->dismiss();
    EXPECT_TRUE(dismissed_freed);
    EXPECT_EQ(WFTaskFactory::signal_by_name("dismissed-cond"), 0);
}

TEST(Conditional, ConcurrentSignalsByNameReleaseEachConditionalOnce)
{
    // Threads race to signal the same names; every conditional is counted
    // by exactly one signal_by_name call.
    constexpr int NAMES = 50, PER_NAME = 4, THREADS = 4;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < NAMES; i++) {
        for (int j = 0; j < PER_NAME; j++)
            waiters.emplace_back(new Waiter("race" + std::to_string(i)));
    }
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        // Each thread walks the 50 names, so four calls compete for each group of four
        // conditionals. The returned counts must still add up to 50 * 4 = 200; a conditional
        // counted twice or missed would change the sum.
        threads.emplace_back([&] {
            for (int i = 0; i < NAMES; i++)
                total += WFTaskFactory::signal_by_name("race" + std::to_string(i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total.load(), NAMES * PER_NAME);
    for (auto& w : waiters)
        EXPECT_TRUE(w->released_within(WAIT_MS));
}

TEST(Conditional, CyclesUnderOneNameLikeAPushStream)
{
    // Each released task queues the next cycle under the same name; a
    // signal sent while no cycle is registered is lost, so the sender
    // retries until one is.
    constexpr int CYCLES = 20;
    std::atomic<int> cycles{0};
    WFFacilities::WaitGroup wg(1);
    // Captures itself by reference to build the next timer, so it must stay alive until the series
    // ends.
    std::function<void(WFTimerTask *)> on_cycle = [&](WFTimerTask *t) {
        // Releases 1 to 19 queue a successor and the 20th does not, which ends the series after 1
        // + 19 = 20 cycles.
        if (++cycles < CYCLES) {
            series_of(t)->push_back(WFTaskFactory::create_conditional(
                "stream", WFTaskFactory::create_timer_task(0, 0, on_cycle)));
        }
    };
    Workflow::start_series_work(WFTaskFactory::create_conditional(
                                    "stream", WFTaskFactory::create_timer_task(0, 0, on_cycle)),
                                [&](const SeriesWork *) { wg.done(); });

    int sent = 0;
    // Bounds the retry loop, so a stalled stream fails the count below instead of spinning
    // forever.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < CYCLES && std::chrono::steady_clock::now() < end) {
        if (WFTaskFactory::signal_by_name("stream") == 1)
            sent++;
        else
            std::this_thread::yield();
    }
    EXPECT_EQ(sent, CYCLES);
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(cycles.load(), CYCLES);
    EXPECT_EQ(WFTaskFactory::signal_by_name("stream"), 0);
}

TEST(Conditional, SeriesCancelledWhileWaitingEndsAtTheSignal)
{
    bool task_freed = false;
    // Shared by the wrapped task and the one queued behind it: neither may run.
    bool task_ran = false;
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series = Workflow::create_series_work(
        WFTaskFactory::create_conditional(
            "cancel-waiting", new InlineTask([&](InlineTask *) { task_ran = true; }, &task_freed)),
        [&](const SeriesWork *) { wg.done(); });
    series->push_back(new InlineTask([&](InlineTask *) { task_ran = true; }));
    series->start();
    series->cancel();
    // Cancelling does not release a conditional that is already waiting. The series stays open
    // until the signal, which still counts the conditional as 1.
    EXPECT_EQ(wg.wait(50), std::future_status::timeout);
    EXPECT_EQ(WFTaskFactory::signal_by_name("cancel-waiting"), 1);
    ASSERT_TRUE(wait_for(wg));
    EXPECT_TRUE(task_freed);
    EXPECT_FALSE(task_ran);
}
