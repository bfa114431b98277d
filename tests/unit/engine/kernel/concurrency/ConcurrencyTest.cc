/*
 * Puts the kernel under load from several threads: series of mixed tasks, pushes into a running
 * series, event loops and blocking pools. Work reports through atomics or mutex-guarded sets, and
 * a WaitGroup, a join or a pool's stop() comes before the totals are read. That order matters
 * because most callbacks capture the test's locals by reference.
 */
#include "workflow/WFTaskFactory.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../KernelTestSupport.h"
#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::BlockingPool;
using kernel_detail::EventLoops;

TEST(Concurrency, ManySeriesFromManyThreads)
{
    // Each series mixes compute, timer, conditional and inline steps and
    // checks that its own steps never overlap and run in order.
    constexpr int THREADS = 8, SERIES = 300;
    std::atomic<int> finished{0};
    std::atomic<int> misordered{0};
    WFFacilities::WaitGroup wg(THREADS * SERIES);

    // Per-series state, allocated by the starting thread and deleted by the series callback once
    // the last step is over.
    struct Context
    {
        int step = 0; // touched only by the series' own tasks, one at a time
    };
    // Compares the step before the increment with the place the task should have. The four tasks
    // pass 0 to 3, so a skipped, repeated or swapped step counts as misordered.
    auto check = [&misordered](SubTask *t, int expected) {
        Context *ctx = static_cast<Context *>(series_of(t)->get_context());
        if (ctx->step++ != expected)
            misordered++;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < SERIES; i++) {
                Context *ctx = new Context;
                // Seven queue names shared by the threads, so that go tasks of different series
                // meet in the same queues.
                WFGoTask *go = WFTaskFactory::create_go_task("conc" + std::to_string(i % 7), [] {});
                go->set_callback([&](WFGoTask *task) { check(task, 0); });
                SeriesWork *series = Workflow::create_series_work(go, [&, ctx](const SeriesWork *) {
                    delete ctx;
                    finished++;
                    wg.done();
                });
                // Set before start(), because the first callback already reads the context.
                series->set_context(ctx);
                // The delay cycles through 0, 0.1 and 0.2 ms to vary when the series reaches the
                // conditional.
                series->push_back(WFTaskFactory::create_timer_task(
                    0, (i % 3) * 100000, [&](WFTimerTask *task) { check(task, 1); }));
                // Thread and iteration number make the name unique, for example "conc-cond-3-17",
                // so a signal releases this series' conditional only.
                std::string name = "conc-cond-" + std::to_string(t) + "-" + std::to_string(i);
                series->push_back(WFTaskFactory::create_conditional(
                    name, new InlineTask([&](InlineTask *task) { check(task, 2); })));
                series->push_back(new InlineTask([&, name](InlineTask *task) { check(task, 3); }));
                // From here on the series may finish at any time and delete ctx, so this thread
                // uses only its own copy of the name. It repeats the signal until the call reports
                // a nonzero count.
                series->start();
                // Released from here, racing with the series reaching it.
                while (WFTaskFactory::signal_by_name(name) == 0)
                    std::this_thread::yield();
            }
        });
    }
    // Joining first ends the threads that start series; the wait then covers series still running.
    // Both must be over before the captured locals go away.
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(wait_for(wg, 60000));
    EXPECT_EQ(finished.load(), THREADS * SERIES);
    EXPECT_EQ(misordered.load(), 0);
}

TEST(Concurrency, PushesFromAnotherThreadWhileSeriesRuns)
{
    // A go task of the series pushes from its compute thread while the
    // series' own timer thread runs.
    constexpr int N = 200;
    std::atomic<int> ran{0};
    WFFacilities::WaitGroup wg(1);
    WFGoTask *go = WFTaskFactory::create_go_task("pusher", [] {});
    go->set_callback([&](WFGoTask *t) {
        SeriesWork *series = series_of(t);
        std::thread helper([&] {
            for (int i = 0; i < N; i++)
                series->push_back(
                    WFTaskFactory::create_timer_task(0, 0, [&](WFTimerTask *) { ran++; }));
        });
        // The helper is joined inside the callback, so the 200 pushes are made while the go task
        // is still current and the series cannot have ended yet.
        helper.join();
    });
    // The series callback runs after the pushed timers, so ran is complete once the wait returns.
    Workflow::start_series_work(go, [&](const SeriesWork *) { wg.done(); });
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(ran.load(), N);
}

TEST(EventLoops, LoopsAreDistinctThreadsAndPostRuns)
{
    EventLoops& loops = EventLoops::instance();
    ASSERT_GE(loops.size(), 1u);
    // The test's own thread is not a loop, hence null and -1.
    EXPECT_EQ(EventLoops::current(), nullptr);
    EXPECT_EQ(EventLoops::current_index(), -1);

    std::mutex mutex;
    std::set<std::thread::id> ids;
    WFFacilities::WaitGroup wg(static_cast<int>(loops.size()));
    for (size_t i = 0; i < loops.size(); i++) {
        // Targets loop i explicitly, whereas the nested post() names no loop and has to pick the
        // one it is called from.
        boost::asio::post(loops.loop(i), [&, i] {
            EXPECT_EQ(EventLoops::current(), &EventLoops::instance().loop(i));
            EXPECT_EQ(EventLoops::current_index(), static_cast<int>(i));
            // post() from a loop stays on that loop.
            EventLoops::instance().post([&, i] {
                EXPECT_EQ(EventLoops::current_index(), static_cast<int>(i));
                {
                    // Handlers on different loops insert at the same time, so the set needs the
                    // lock.
                    std::lock_guard<std::mutex> lock(mutex);
                    ids.insert(std::this_thread::get_id());
                }
                wg.done();
            });
        });
    }
    ASSERT_TRUE(wait_for(wg));
    // Equal ids would collapse in the set, so a full count proves one separate thread per loop.
    EXPECT_EQ(ids.size(), loops.size());
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(BlockingPool, RunsSubmittedJobsOffTheCaller)
{
    constexpr int N = 50;
    std::atomic<int> ran{0};
    std::atomic<bool> on_caller{false};
    WFFacilities::WaitGroup wg(N);
    auto caller = std::this_thread::get_id();
    BlockingPool& pool = BlockingPool::instance();
    EXPECT_GE(pool.size(), 1);
    for (int i = 0; i < N; i++) {
        // submit() returns 0 when it accepts a job. The assertion is fatal because a refused job
        // would never count down the group.
        ASSERT_EQ(pool.submit([&] {
            if (std::this_thread::get_id() == caller)
                on_caller = true;
            ran++;
            wg.done();
        }),
                  0);
    }
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(ran.load(), N);
    EXPECT_FALSE(on_caller);
}

TEST(BlockingPool, PoolOfItsOwnRunsApartAndStops)
{
    // Never freed, like every pool: reachable for LeakSanitizer.
    static BlockingPool *pool = new BlockingPool(2, "morvel-test");
    ASSERT_EQ(pool->size(), 2);
    std::mutex mutex;
    std::set<std::string> names;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(pool->submit([&] {
            // Linux thread names take at most 16 bytes with the terminator, and pthread_getname_np
            // needs a buffer of at least that size.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> lock(mutex);
                names.insert(name);
            }
            // With two threads, 20 jobs of 1 ms each take about 10 ms, so some are likely still
            // queued when stop() is called.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran++;
        }),
                  0);
    }
    // stop() runs what is queued before it joins; then nothing is taken.
    pool->stop();
    // No WaitGroup is used here: the full count rests on stop() draining the queue and joining the
    // threads.
    EXPECT_EQ(ran.load(), 20);
    // A single entry means that each job ran on a thread carrying the pool's name.
    EXPECT_EQ(names, std::set<std::string>{"morvel-test"});
    // A stopped pool refuses the job with -1 and does not run it; a second stop() is allowed and
    // changes nothing, so the count stays at 20.
    EXPECT_EQ(pool->submit([&] { ran++; }), -1);
    pool->stop();
    EXPECT_EQ(ran.load(), 20);
    // The kernel's own pool was not stopped with it.
    WFFacilities::WaitGroup wg(1);
    ASSERT_EQ(BlockingPool::instance().submit([&] { wg.done(); }), 0);
    ASSERT_TRUE(wait_for(wg));
}
