#include "net/detail/DeadlineQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

using net_detail::Deadline;
using net_detail::DeadlineOwner;
using net_detail::DeadlineQueue;

namespace
{

// Logs which of its deadlines fired; may re-arm or disarm from the callback.
class Owner : public DeadlineOwner
{
public:
    Owner(DeadlineQueue& queue, std::vector<std::string>& log, const std::string& name) :
        queue_(queue),
        log_(log),
        name_(name)
    {
    }

    void on_deadline(int kind) override
    {
        log_.push_back(name_ + std::to_string(kind));
        if (rearm_ms >= 0 && kind == 0) {
            int ms = rearm_ms;
            rearm_ms = -1;
            queue_.arm(&a, ms);
        }
        if (disarm)
            queue_.disarm(disarm);
    }

    Deadline a{this, 0};
    Deadline b{this, 1};
    int rearm_ms = -1;
    Deadline *disarm = nullptr;

private:
    DeadlineQueue& queue_;
    std::vector<std::string>& log_;
    std::string name_;
};

void run_for(boost::asio::io_context& ioc, int ms)
{
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST(DeadlineQueue, FiresInDeadlineOrderAcrossDurations)
{
    boost::asio::io_context ioc;
    DeadlineQueue queue(ioc);
    std::vector<std::string> log;
    Owner x(queue, log, "x"), y(queue, log, "y"), z(queue, log, "z");
    queue.arm(&x.a, 60);
    queue.arm(&y.a, 20);
    queue.arm(&z.a, 40);
    queue.arm(&x.b, 20); // same duration as y.a, armed later: fires after it
    run_for(ioc, 200);
    std::vector<std::string> expected = {"y0", "x1", "z0", "x0"};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(x.a.armed());
}

TEST(DeadlineQueue, RearmPostponesAndDisarmCancels)
{
    boost::asio::io_context ioc;
    DeadlineQueue queue(ioc);
    std::vector<std::string> log;
    Owner x(queue, log, "x"), y(queue, log, "y");
    queue.arm(&x.a, 10);
    queue.arm(&y.a, 30);
    queue.arm(&x.a, 60); // moved behind y
    queue.arm(&y.b, 20);
    queue.disarm(&y.b);
    queue.disarm(&y.b); // twice is harmless
    run_for(ioc, 200);
    std::vector<std::string> expected = {"y0", "x0"};
    EXPECT_EQ(log, expected);
}

TEST(DeadlineQueue, OwnerMayRearmAndDisarmFromCallback)
{
    boost::asio::io_context ioc;
    DeadlineQueue queue(ioc);
    std::vector<std::string> log;
    Owner x(queue, log, "x"), y(queue, log, "y");
    x.rearm_ms = 30; // x fires again later
    x.disarm = &y.b; // and cancels y's second deadline
    queue.arm(&x.a, 10);
    queue.arm(&y.a, 20);
    queue.arm(&y.b, 25);
    auto t0 = std::chrono::steady_clock::now();
    run_for(ioc, 300);
    std::vector<std::string> expected = {"x0", "y0", "x0"};
    EXPECT_EQ(log, expected);
    // Nothing left armed: the queue's timer does not keep the context busy.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

TEST(DeadlineQueue, NeverFiresBeforeItsDuration)
{
    // Deadlines are kept in whole milliseconds. Arming late in a millisecond
    // is the case where rounding "now" down would fire up to 1 ms early.
    struct Timed : DeadlineOwner
    {
        void on_deadline(int) override { fired_at = std::chrono::steady_clock::now(); }
        Deadline d{this, 0};
        std::chrono::steady_clock::time_point fired_at{};
    } owner;
    boost::asio::io_context ioc;
    DeadlineQueue queue(ioc);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        while (DeadlineQueue::now_ns() % 1000000 < 900000)
            ;
        auto t0 = std::chrono::steady_clock::now();
        owner.fired_at = {};
        queue.arm(&owner.d, 3);
        run_for(ioc, 50);
        ASSERT_NE(owner.fired_at, std::chrono::steady_clock::time_point{});
        EXPECT_GE(owner.fired_at - t0, std::chrono::milliseconds(3));
    }
}
