// The test returns with name lookups queued behind busy resolver threads;
// the engine's shutdown at process exit must end every waiting client task
// (lookups not yet started are aborted, not run), join the resolver's
// threads and do so promptly. The checks run in an atexit handler
// registered before the engine starts, so they run after its shutdown.
#include "client/detail/HostResolver.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ExitChecks.h"

#include "kernel/detail/BlockingPool.h"
#include "workflow/WFHttpTask.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

using client_detail::HostResolver;
using kernel_detail::BlockingPool;

namespace
{

constexpr int Distinct = 12; // tasks, each with a name of its own
constexpr int Shared = 6;    // tasks asking for one name

std::atomic<bool> test_ran{false};
std::atomic<int> callbacks{0};
std::atomic<int> aborted{0};
std::atomic<int> other{0};
std::chrono::steady_clock::time_point test_end;

void check_after_shutdown()
{
    if (!test_ran)
        return;
    auto took = std::chrono::steady_clock::now() - test_end;
    if (took > std::chrono::seconds(5))
        exit_check_failed(
            "shutdown took too long, ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (callbacks != Distinct + Shared)
        exit_check_failed("client task callbacks", callbacks);
    if (other != 0)
        exit_check_failed("tasks that ended neither aborted nor as DNS errors", other);
    if (aborted == 0)
        exit_check_failed("queued lookups aborted", aborted);
    if (threads_named("morvel-dns") != 0)
        exit_check_failed("resolver threads still running", threads_named("morvel-dns"));
    if (threads_named("morvel-") != 0)
        exit_check_failed("engine threads still running", threads_named("morvel-"));
}

const bool registered = [] {
    atexit(check_after_shutdown);
    return true;
}();

void on_done(WFHttpTask *task)
{
    int state = task->get_state();
    if (state == WFT_STATE_ABORTED)
        aborted++;
    else if (state != WFT_STATE_DNS_ERROR)
        other++;
    callbacks++;
}

} // namespace

TEST(ResolverShutdown, QueuedLookupsEndAndThreadsJoinAtExit)
{
    ASSERT_TRUE(registered);
    test_ran = true;

    // Every resolver thread busy for a while, as in a slow lookup.
    BlockingPool& pool = HostResolver::pool();
    ASSERT_GT(pool.size(), 0);
    for (int i = 0; i < pool.size(); i++) {
        ASSERT_EQ(pool.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }),
                  0);
    }
    // The threads name themselves as they start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threads_named("morvel-dns") < pool.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(threads_named("morvel-dns"), pool.size());

    // Names glibc refuses itself ("a..invalid"): nothing leaves the machine.
    for (int i = 0; i < Distinct; i++) {
        std::string url = "http://a..invalid:" + std::to_string(3000 + i) + "/";
        Workflow::start_series_work(WFTaskFactory::create_http_task(url, 0, 0, on_done), nullptr);
    }
    for (int i = 0; i < Shared; i++) {
        Workflow::start_series_work(
            WFTaskFactory::create_http_task("http://a..invalid:4000/", 0, 0, on_done), nullptr);
    }
    test_end = std::chrono::steady_clock::now();
}
