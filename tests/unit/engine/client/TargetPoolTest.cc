#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/detail/TargetPool.h"

namespace
{

struct Conn
{
    int id;
};
using Pool = client_detail::TargetPool<Conn>;
using Checkout = Pool::Checkout;

// What each waiter was granted, in grant order: its name and the id of
// the connection (0 for a slot to open one).
struct Grants
{
    std::vector<std::pair<std::string, int>> seen;

    Pool::Grant to(const std::string& name)
    {
        return [this, name](std::shared_ptr<Conn> conn, boost::asio::io_context *) {
            seen.emplace_back(name, conn ? conn->id : 0);
        };
    }
};

// Every test uses keys of its own: the pool is one per process.
std::string key(const char *test)
{
    return std::string("target-pool-test/") + test;
}

} // namespace

TEST(TargetPoolTest, SlotsUpToTheCapThenWaitersAreServedInArrivalOrder)
{
    Pool& pool = Pool::instance();
    const std::string k = key("order");
    Grants grants;
    EXPECT_EQ(pool.checkout(k, 2, grants.to("a")).kind, Checkout::Open);
    EXPECT_EQ(pool.checkout(k, 2, grants.to("b")).kind, Checkout::Open);
    for (const char *name : {"c", "d", "e"})
        EXPECT_EQ(pool.checkout(k, 2, grants.to(name)).kind, Checkout::Queued);
    EXPECT_EQ(pool.open_count(k), 2u);
    EXPECT_EQ(pool.waiting_count(k), 3u);
    // Asked not to queue, a full target says so.
    EXPECT_EQ(pool.checkout(k, 2, grants.to("never"), nullptr, false).kind, Checkout::Full);
    EXPECT_EQ(pool.waiting_count(k), 3u);
    EXPECT_TRUE(grants.seen.empty());

    // A healthy connection goes to the oldest waiter, a closed one's slot
    // to the next; the count of open connections stays at the cap.
    EXPECT_FALSE(pool.checkin(k, std::make_shared<Conn>(Conn{7}), nullptr));
    pool.closed(k);
    EXPECT_FALSE(pool.checkin(k, std::make_shared<Conn>(Conn{8}), nullptr));
    EXPECT_EQ(grants.seen,
              (std::vector<std::pair<std::string, int>>{{"c", 7}, {"d", 0}, {"e", 8}}));
    EXPECT_EQ(pool.open_count(k), 2u);
    EXPECT_EQ(pool.waiting_count(k), 0u);

    // With nobody waiting a closed connection frees its slot.
    pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 1u);
    EXPECT_EQ(pool.checkout(k, 2, grants.to("f")).kind, Checkout::Open);
    pool.closed(k);
    pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 0u);
}

TEST(TargetPoolTest, ACancelledWaiterIsSkippedAndCannotCancelAfterItsGrant)
{
    Pool& pool = Pool::instance();
    const std::string k = key("cancel");
    Grants grants;
    ASSERT_EQ(pool.checkout(k, 1, grants.to("a")).kind, Checkout::Open);
    Checkout b = pool.checkout(k, 1, grants.to("b"));
    Checkout c = pool.checkout(k, 1, grants.to("c"));
    ASSERT_EQ(b.kind, Checkout::Queued);
    ASSERT_EQ(c.kind, Checkout::Queued);
    EXPECT_NE(b.ticket, c.ticket);

    EXPECT_TRUE(pool.cancel(k, b.ticket));
    EXPECT_FALSE(pool.cancel(k, b.ticket));
    EXPECT_EQ(pool.waiting_count(k), 1u);
    pool.closed(k);
    EXPECT_EQ(grants.seen, (std::vector<std::pair<std::string, int>>{{"c", 0}}));
    // c holds what it was given: too late to leave.
    EXPECT_FALSE(pool.cancel(k, c.ticket));
    pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 0u);
}

TEST(TargetPoolTest, IdleConnectionsAreReusedNewestFirstPreferringTheAskersLoop)
{
    Pool& pool = Pool::instance();
    const std::string k = key("idle");
    boost::asio::io_context loop_a, loop_b;
    Grants grants;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pool.checkout(k, 3, grants.to("x")).kind, Checkout::Open);
    auto c1 = std::make_shared<Conn>(Conn{1});
    auto c2 = std::make_shared<Conn>(Conn{2});
    auto c3 = std::make_shared<Conn>(Conn{3});
    EXPECT_TRUE(pool.checkin(k, c1, &loop_a));
    EXPECT_TRUE(pool.checkin(k, c2, &loop_b));
    EXPECT_TRUE(pool.checkin(k, c3, &loop_b));

    Checkout out = pool.checkout(k, 3, grants.to("y"), &loop_a);
    ASSERT_EQ(out.kind, Checkout::Idle);
    EXPECT_EQ(out.conn, c1);
    EXPECT_EQ(out.loop, &loop_a);
    out = pool.checkout(k, 3, grants.to("y"), &loop_a);
    ASSERT_EQ(out.kind, Checkout::Idle);
    EXPECT_EQ(out.conn, c3);

    // The idle watch of a connection a task took finds it gone; the one
    // still idle is taken out, and its slot freed by closed().
    EXPECT_FALSE(pool.forget_idle(k, c3.get()));
    EXPECT_TRUE(pool.forget_idle(k, c2.get()));
    pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 2u);
    EXPECT_EQ(pool.checkout(k, 3, grants.to("z")).kind, Checkout::Open);
    EXPECT_TRUE(grants.seen.empty());
    for (int i = 0; i < 3; i++)
        pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 0u);
}

TEST(TargetPoolTest, AConnectionGoesToAWaiterOfItsOwnLoopWithinABoundOnPassingTheOldest)
{
    Pool& pool = Pool::instance();
    const std::string k = key("loops");
    boost::asio::io_context loop_a, loop_b;
    Grants grants;
    ASSERT_EQ(pool.checkout(k, 1, grants.to("x"), &loop_a).kind, Checkout::Open);
    // The oldest waiter asked from loop a, then enough from loop b to pass
    // it over as often as allowed, and one more; then one more of loop a.
    ASSERT_EQ(pool.checkout(k, 1, grants.to("a1"), &loop_a).kind, Checkout::Queued);
    const unsigned passes = Pool::max_passed;
    for (unsigned i = 1; i <= passes + 1; i++)
        ASSERT_EQ(pool.checkout(k, 1, grants.to("b" + std::to_string(i)), &loop_b).kind,
                  Checkout::Queued);
    ASSERT_EQ(pool.checkout(k, 1, grants.to("a2"), &loop_a).kind, Checkout::Queued);
    EXPECT_EQ(pool.waiting_count(k), passes + 3);

    // Given back on loop b: b's waiters in their order, until a1 has been
    // passed over max_passed times; the next one is a1's however old b's.
    auto conn = std::make_shared<Conn>(Conn{5});
    std::vector<std::pair<std::string, int>> want;
    for (unsigned i = 1; i <= passes; i++) {
        EXPECT_FALSE(pool.checkin(k, conn, &loop_b));
        want.emplace_back("b" + std::to_string(i), 5);
    }
    EXPECT_FALSE(pool.checkin(k, conn, &loop_b));
    want.emplace_back("a1", 5);
    // Given back on loop a: a's own waiter, though b's last one is older.
    EXPECT_FALSE(pool.checkin(k, conn, &loop_a));
    want.emplace_back("a2", 5);
    // A freed slot goes to the oldest of all, whichever loop it asked from.
    EXPECT_EQ(pool.checkout(k, 1, grants.to("a3"), &loop_a).kind, Checkout::Queued);
    pool.closed(k);
    want.emplace_back("b" + std::to_string(passes + 1), 0);
    // Given back on a loop nobody waits on: the oldest of all.
    EXPECT_FALSE(pool.checkin(k, conn, &loop_b));
    want.emplace_back("a3", 5);
    EXPECT_EQ(grants.seen, want);
    EXPECT_EQ(pool.waiting_count(k), 0u);

    EXPECT_TRUE(pool.checkin(k, conn, &loop_a));
    EXPECT_TRUE(pool.forget_idle(k, conn.get()));
    pool.closed(k);
    EXPECT_EQ(pool.open_count(k), 0u);
}
