#include "client/detail/DnsCache.h"

#include <gtest/gtest.h>

#include "workflow/WFTask.h"

using client_detail::DnsCache;

namespace
{

using Clock = DnsCache::Clock;
using std::chrono::seconds;

DnsCache::Endpoints endpoints(const char *address, unsigned short port)
{
    return {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port)};
}

} // namespace

TEST(DnsCache, KeepsLookupsForTheirTtl)
{
    DnsCache cache(100, 5, 16);
    Clock::time_point t0 = Clock::now();
    DnsCache::Endpoints out;
    EXPECT_FALSE(cache.get("host", 80, out, t0));
    cache.put("Host", 80, endpoints("10.0.0.1", 80), t0);

    struct Case
    {
        const char *host;
        unsigned short port;
        int after; // seconds after the put
        bool hit;
        // clang-format off
    } cases[] = {
        // host     port  after  hit
        {"host",    80,   0,     true},
        {"HOST",    80,   99,    true},
        {"host",    81,   0,     false},
        {"other",   80,   0,     false},
        {"host",    80,   100,   false},
        {"host",    80,   1,     false},   // the expired entry was dropped
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " +" + std::to_string(c.after));
        out.clear();
        EXPECT_EQ(cache.get(c.host, c.port, out, t0 + seconds(c.after)), c.hit);
        if (c.hit) {
            EXPECT_EQ(out, endpoints("10.0.0.1", 80));
        }
    }
}

TEST(DnsCache, FailedConnectionShortensTheEntry)
{
    DnsCache cache(100, 5, 16);
    Clock::time_point t0 = Clock::now();
    DnsCache::Endpoints out;
    cache.put("h", 1, endpoints("::1", 1), t0);
    cache.shorten("h", 1, t0 + seconds(10));
    EXPECT_TRUE(cache.get("h", 1, out, t0 + seconds(14)));
    EXPECT_FALSE(cache.get("h", 1, out, t0 + seconds(15)));
    // Shortening never lengthens, and a fresh lookup restores the full TTL.
    cache.put("h", 1, endpoints("::1", 1), t0);
    cache.shorten("h", 1, t0 + seconds(98));
    EXPECT_FALSE(cache.get("h", 1, out, t0 + seconds(100)));
}

TEST(DnsCache, StaysBoundedAndHonoursZeroTtl)
{
    DnsCache cache(100, 5, 2);
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 10; i++) {
        cache.put("h" + std::to_string(i), 80, endpoints("10.0.0.2", 80), t0);
        EXPECT_LE(cache.size(), 2u);
    }
    DnsCache off(0, 0, 16);
    off.put("h", 80, endpoints("10.0.0.2", 80), t0);
    DnsCache::Endpoints out;
    EXPECT_FALSE(off.get("h", 80, out, t0));
    EXPECT_EQ(off.size(), 0u);
}

namespace
{

// What the waiters of a lookup were told.
struct Told
{
    int state = -1;
    int error = 0;
    DnsCache::Endpoints endpoints;
    int calls = 0;
};

DnsCache::Waiter record(Told *told)
{
    return [told](int state, int error, const DnsCache::Endpoints& endpoints) {
        told->state = state;
        told->error = error;
        told->endpoints = endpoints;
        told->calls++;
    };
}

} // namespace

TEST(DnsCache, MissesOfOneNameShareOneLookup)
{
    DnsCache cache(100, 5, 16);
    Clock::time_point t0 = Clock::now();
    DnsCache::Endpoints out;
    Told told[4];
    EXPECT_EQ(cache.join("host", 80, out, record(&told[0]), t0), DnsCache::OWNER);
    EXPECT_EQ(cache.join("HOST", 80, out, record(&told[1]), t0), DnsCache::JOINED);
    EXPECT_EQ(cache.join("host", 80, out, record(&told[2]), t0), DnsCache::JOINED);
    EXPECT_EQ(cache.join("host", 81, out, record(&told[3]), t0), DnsCache::OWNER);
    EXPECT_EQ(cache.in_flight(), 2u);

    cache.finish("Host", 80, WFT_STATE_SUCCESS, 0, endpoints("10.0.0.3", 80), t0);
    EXPECT_EQ(cache.in_flight(), 1u);
    // The owner is not a waiter: it has the answer from its own lookup.
    EXPECT_EQ(told[0].calls, 0);
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told[i].calls, 1);
        EXPECT_EQ(told[i].state, WFT_STATE_SUCCESS);
        EXPECT_EQ(told[i].endpoints, endpoints("10.0.0.3", 80));
    }
    EXPECT_EQ(told[3].calls, 0);
    // The answer was kept: the next miss is a hit, with no lookup.
    out.clear();
    Told late;
    EXPECT_EQ(cache.join("host", 80, out, record(&late), t0 + seconds(1)), DnsCache::HIT);
    EXPECT_EQ(out, endpoints("10.0.0.3", 80));
    EXPECT_EQ(late.calls, 0);
    EXPECT_EQ(cache.in_flight(), 1u);

    cache.finish("host", 81, WFT_STATE_SUCCESS, 0, endpoints("10.0.0.4", 81), t0);
    EXPECT_EQ(cache.in_flight(), 0u);
    EXPECT_EQ(told[3].calls, 0);
}

TEST(DnsCache, FailedLookupAnswersItsWaitersAndIsNotKept)
{
    struct Case
    {
        const char *name;
        int state;
        int error;
    } cases[] = {
        {"dns error", WFT_STATE_DNS_ERROR, -2},
        {"system error", WFT_STATE_SYS_ERROR, 12},
        {"aborted", WFT_STATE_ABORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsCache cache(100, 5, 16);
        DnsCache::Endpoints out;
        Told owner, waiter;
        ASSERT_EQ(cache.join("h", 1, out, record(&owner)), DnsCache::OWNER);
        ASSERT_EQ(cache.join("h", 1, out, record(&waiter)), DnsCache::JOINED);
        cache.finish("h", 1, c.state, c.error, DnsCache::Endpoints());
        EXPECT_EQ(waiter.calls, 1);
        EXPECT_EQ(waiter.state, c.state);
        EXPECT_EQ(waiter.error, c.error);
        EXPECT_TRUE(waiter.endpoints.empty());
        EXPECT_EQ(cache.size(), 0u);
        // The next miss looks the name up again.
        EXPECT_EQ(cache.join("h", 1, out, record(&owner)), DnsCache::OWNER);
    }
}

TEST(DnsCache, WaiterMayUseTheCache)
{
    // Waiters run with the lock released: one that misses again (a retry)
    // starts the next lookup instead of deadlocking.
    DnsCache cache(0, 0, 16); // nothing kept: every miss is a lookup
    DnsCache::Endpoints out;
    Told owner;
    int again = -1;
    ASSERT_EQ(cache.join("h", 1, out, record(&owner)), DnsCache::OWNER);
    DnsCache::Waiter retry = [&](int, int, const DnsCache::Endpoints&) {
        DnsCache::Endpoints none;
        again = cache.join("h", 1, none, record(&owner));
    };
    ASSERT_EQ(cache.join("h", 1, out, retry), DnsCache::JOINED);
    cache.finish("h", 1, WFT_STATE_SUCCESS, 0, endpoints("10.0.0.5", 1));
    EXPECT_EQ(again, DnsCache::OWNER);
    EXPECT_EQ(cache.in_flight(), 1u);
}
