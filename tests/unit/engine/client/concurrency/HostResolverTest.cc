#include "client/detail/HostResolver.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "client/detail/DnsCache.h"
#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/WFTask.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

using client_detail::DnsCache;
using client_detail::HostResolver;
using kernel_detail::BlockingPool;
using kernel_detail::EventLoops;

// Names used here never leave the machine: "localhost" comes from the
// hosts file, and glibc refuses "a..invalid" (an empty label) itself.

namespace
{

using Endpoints = HostResolver::Endpoints;
using Clock = std::chrono::steady_clock;

// Keeps every resolver thread busy, as slow lookups would, until released
// (or for at most ten seconds).
class PoolBlocker
{
public:
    PoolBlocker()
    {
        BlockingPool& pool = HostResolver::pool();
        threads_ = pool.size();
        for (int i = 0; i < threads_; i++) {
            int ret = pool.submit([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                started_++;
                cond_.notify_all();
                cond_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
                left_++;
                cond_.notify_all();
            });
            EXPECT_EQ(ret, 0);
            if (ret == 0)
                submitted_++;
        }
    }
    // The held threads touch this object until they have left their jobs:
    // it may only go once they have.
    ~PoolBlocker()
    {
        release();
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return left_ == submitted_; });
    }

    // True once every thread is held.
    bool engaged()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(5),
                              [this] { return started_ == threads_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int threads_ = 0;
    int submitted_ = 0;
    int started_ = 0;
    int left_ = 0;
    bool released_ = false;
};

struct Answer
{
    std::string tag;
    int state;
    int error;
    Endpoints endpoints;
};

// Collects the answers of resolve() calls.
class Answers
{
public:
    HostResolver::Handler handler(const std::string& tag)
    {
        return [this, tag](int state, int error, Endpoints endpoints) {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back(Answer{tag, state, error, std::move(endpoints)});
            cond_.notify_all();
        };
    }
    // Waits (10 s at most) for n answers and returns them all.
    std::vector<Answer> wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
        return got_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Answer> got_;
};

} // namespace

TEST(HostResolver, SlowLookupsDoNotStallFileReads)
{
    PoolBlocker blocker;
    ASSERT_TRUE(blocker.engaged());
    Answers answers;
    boost::asio::io_context& loop = EventLoops::instance().next();
    constexpr int Lookups = 8;
    for (int i = 0; i < Lookups; i++)
        ASSERT_EQ(HostResolver::resolve(loop, "a..invalid", 2000 + i, answers.handler("x")), 0);

    // Every resolver thread is stuck and lookups wait behind them: file
    // I/O still goes through at once. A write, because writes always run
    // on the file pool (a cached read would finish at dispatch and prove
    // nothing about the pools).
    morvel_test::TempDir dir;
    const std::string path = dir.write("written", "");
    ASSERT_FALSE(path.empty());
    static const char bytes[] = "file bytes";
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    int state = -1;
    long retval = -1;
    auto *task =
        WFTaskFactory::create_pwrite_task(path, bytes, sizeof bytes - 1, 0, [&](WFFileIOTask *t) {
            std::lock_guard<std::mutex> lock(mutex);
            state = t->get_state();
            retval = t->get_retval();
            done = true;
            cond.notify_all();
        });
    Workflow::start_series_work(task, nullptr);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
    }
    std::string written;
    std::getline(std::ifstream(path, std::ios::binary), written);
    EXPECT_EQ(state, WFT_STATE_SUCCESS);
    EXPECT_EQ(retval, 10);
    EXPECT_EQ(written, "file bytes");
    EXPECT_EQ(answers.count(), 0u);

    blocker.release();
    std::vector<Answer> got = answers.wait(Lookups);
    ASSERT_EQ(got.size(), size_t(Lookups));
    for (const Answer& a : got) {
        EXPECT_EQ(a.state, WFT_STATE_DNS_ERROR);
        EXPECT_NE(a.error, 0);
    }
}

TEST(HostResolver, ConcurrentLookupsOfOneNameShareOneGetaddrinfo)
{
    DnsCache& cache = DnsCache::instance();
    ASSERT_EQ(cache.in_flight(), 0u);
    PoolBlocker blocker;
    ASSERT_TRUE(blocker.engaged());

    struct Ask
    {
        const char *host;
        unsigned short port;
        int times;
        // clang-format off
    } asks[] = {
        {"localhost",  41001, 5},
        {"LocalHost",  41001, 3},    // the same name
        {"localhost",  41002, 2},    // another port: a lookup of its own
        {"a..invalid", 41003, 4},    // failures are shared too
    };
    // clang-format on
    Answers answers;
    size_t total = 0;
    boost::asio::io_context& loop = EventLoops::instance().next();
    for (const Ask& ask : asks) {
        for (int i = 0; i < ask.times; i++) {
            std::string tag =
                std::string(ask.host) == "a..invalid" ? "bad" : std::to_string(ask.port);
            ASSERT_EQ(HostResolver::resolve(loop, ask.host, ask.port, answers.handler(tag)), 0);
            total++;
        }
    }
    // Three lookups wait for a thread, one per host:port.
    EXPECT_EQ(cache.in_flight(), 3u);

    blocker.release();
    std::vector<Answer> got = answers.wait(total);
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(cache.in_flight(), 0u);
    const Answer *first[2] = {nullptr, nullptr};
    int bad_error = 0;
    for (const Answer& a : got) {
        SCOPED_TRACE(a.tag);
        if (a.tag == "bad") {
            EXPECT_EQ(a.state, WFT_STATE_DNS_ERROR);
            EXPECT_NE(a.error, 0);
            if (bad_error) {
                EXPECT_EQ(a.error, bad_error);
            }
            bad_error = a.error;
            continue;
        }
        ASSERT_EQ(a.state, WFT_STATE_SUCCESS);
        ASSERT_FALSE(a.endpoints.empty());
        unsigned short port = a.tag == "41001" ? 41001 : 41002;
        for (const auto& ep : a.endpoints) {
            EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
            EXPECT_EQ(ep.port(), port);
        }
        const Answer *& same = first[port - 41001];
        if (same) {
            EXPECT_EQ(a.endpoints, same->endpoints);
        }
        same = &a;
    }

    // The answer was kept: one more ask is a hit, with nothing in flight.
    Answers again;
    ASSERT_EQ(HostResolver::resolve(loop, "localhost", 41001, again.handler("41001")), 0);
    EXPECT_EQ(cache.in_flight(), 0u);
    std::vector<Answer> hit = again.wait(1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].state, WFT_STATE_SUCCESS);
    ASSERT_TRUE(first[0]);
    EXPECT_EQ(hit[0].endpoints, first[0]->endpoints);
}
