// Runs with one compute thread and two event loops, set before first use,
// so that start order is observable.
#include "workflow/WFTaskFactory.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../KernelTestSupport.h"
#include "EngineSettings.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

namespace
{

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) {
    s->compute_threads = 1;
    s->poller_threads = 2;
    s->dns_threads = 1;
});

} // namespace

TEST(ComputeQueue, SettingsChooseThreadCounts)
{
    EXPECT_EQ(WFGlobal::get_compute_executor()->thread_count(), 1);
    EXPECT_EQ(EventLoops::instance().size(), 2u);
    EXPECT_EQ(WFGlobal::get_global_settings()->compute_threads, 1);
}

TEST(ComputeQueue, FifoWithinQueueRoundRobinAcrossQueues)
{
    // The only compute thread is held by a blocker until every task is
    // queued; then the order of execution is the start order.
    std::atomic<bool> release{false};
    std::atomic<bool> blocker_running{false};
    WFFacilities::WaitGroup blocker_done(1);
    WFFacilities::go("fifo-blocker", [&] {
        blocker_running = true;
        eventually([&] { return release.load(); });
        blocker_done.done();
    });
    ASSERT_TRUE(eventually([&] { return blocker_running.load(); }));

    std::mutex mutex;
    std::vector<std::string> order;
    constexpr int PER_QUEUE = 5;
    WFFacilities::WaitGroup wg(3 * PER_QUEUE);
    auto task = [&](const std::string& label) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(label);
        }
        wg.done();
    };
    // All of A first, then B, then C: round robin still interleaves them.
    for (const char *queue : {"A", "B", "C"}) {
        for (int i = 0; i < PER_QUEUE; i++)
            WFFacilities::go(std::string("fifo-") + queue, task, queue + std::to_string(i));
    }
    release = true;
    ASSERT_TRUE(wait_for(blocker_done));
    ASSERT_TRUE(wait_for(wg));

    std::vector<std::string> expected;
    for (int i = 0; i < PER_QUEUE; i++) {
        for (const char *queue : {"A", "B", "C"})
            expected.push_back(queue + std::to_string(i));
    }
    EXPECT_EQ(order, expected);
}

TEST(ComputeQueue, TasksOfOneQueueStartInFifoOrder)
{
    constexpr int N = 200;
    std::vector<int> order; // one compute thread: no lock needed
    WFFacilities::WaitGroup wg(N);
    for (int i = 0; i < N; i++) {
        WFFacilities::go(
            "fifo-only",
            [&order, &wg](int v) {
                order.push_back(v);
                wg.done();
            },
            i);
    }
    ASSERT_TRUE(wait_for(wg));
    ASSERT_EQ(order.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; i++)
        EXPECT_EQ(order[i], i);
}
