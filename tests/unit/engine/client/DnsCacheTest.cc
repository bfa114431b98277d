#include "client/detail/DnsCache.h"

#include <gtest/gtest.h>

namespace {

using Clock = DnsCache::Clock;
using std::chrono::seconds;

DnsCache::Endpoints endpoints(const char *address, unsigned short port)
{
    return {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port)};
}

}  // namespace

TEST(DnsCache, KeepsLookupsForTheirTtl)
{
    DnsCache cache(100, 5, 16);
    Clock::time_point t0 = Clock::now();
    DnsCache::Endpoints out;
    EXPECT_FALSE(cache.get("host", 80, out, t0));
    cache.put("Host", 80, endpoints("10.0.0.1", 80), t0);

    struct Case {
        const char *host;
        unsigned short port;
        int after;        // seconds after the put
        bool hit;
    } cases[] = {
        // host     port  after  hit
        {"host",    80,   0,     true},
        {"HOST",    80,   99,    true},
        {"host",    81,   0,     false},
        {"other",   80,   0,     false},
        {"host",    80,   100,   false},
        {"host",    80,   1,     false},   // the expired entry was dropped
    };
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
