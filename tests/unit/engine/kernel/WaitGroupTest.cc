/*
 * Checks that a WaitGroup becomes ready when its count reaches zero, whether through done() or a
 * negative add(), and that usleep waits at least the time asked for.
 */
#include "workflow/WFFacilities.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

TEST(WaitGroup, WaitWithTimeoutReportsReadyOrTimeout)
{
    using Clock = std::chrono::steady_clock;
    WFFacilities::WaitGroup wg(2);
    auto start = Clock::now();
    EXPECT_EQ(wg.wait(30), std::future_status::timeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    wg.done();
    // One of two counts is still open, and a zero timeout reports that without blocking.
    EXPECT_EQ(wg.wait(0), std::future_status::timeout);
    std::thread other([&] { wg.done(); });
    EXPECT_EQ(wg.wait(10000), std::future_status::ready);
    other.join();
    wg.wait(); // stays ready
    wg.done(); // below zero: stays at zero
    EXPECT_EQ(wg.wait(0), std::future_status::ready);
}

TEST(WaitGroup, AddRaisesTheCount)
{
    WFFacilities::WaitGroup wg(0);
    // A group created at zero is ready at once; add() makes it wait again.
    EXPECT_EQ(wg.wait(0), std::future_status::ready);
    wg.add(2);
    wg.done();
    EXPECT_EQ(wg.wait(10), std::future_status::timeout);
    // Closes the last open count: 2 - 1 - 1 = 0.
    wg.add(-1);
    EXPECT_EQ(wg.wait(0), std::future_status::ready);
}

TEST(WFFacilities, UsleepWaitsAtLeastTheDelay)
{
    auto start = std::chrono::steady_clock::now();
    WFFacilities::usleep(20000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
