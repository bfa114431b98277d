#pragma once

#include <stddef.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace client_detail
{

// Addresses that name resolution found, reused for a while so that a new
// connection to a known host does not go through getaddrinfo again. Only
// successful lookups are kept. An entry lives ttl seconds; after a failed
// connection to its addresses it is cut to at most ttl_min seconds, so a
// host that moved is looked up again soon. Bounded in size.
//
// It also keeps the lookups in flight: on a miss the first asker looks the
// name up, and those who miss the same host:port meanwhile wait for that
// one answer (a failure included) instead of each calling getaddrinfo.
//
// Thread-safe (one mutex): loops of every thread share it.
class DnsCache
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Clock = std::chrono::steady_clock;
    // Called with a lookup's task state (WFT_STATE_*), error and addresses.
    using Waiter = std::function<void(int state, int error, const Endpoints& endpoints)>;

    enum Join
    {
        HIT,    // a live entry: endpoints filled, waiter dropped
        JOINED, // waiter queued on the lookup in flight
        OWNER,  // none in flight: the caller looks the name up
    };

    DnsCache(unsigned ttl, unsigned ttl_min, size_t max_entries);

    // The process-wide cache, with the TTLs of the global settings
    // (dns_ttl_default, dns_ttl_min) read on first use.
    static DnsCache& instance();

    // Fills endpoints and returns true when host:port has a live entry.
    bool get(const std::string& host, unsigned short port, Endpoints& endpoints,
             Clock::time_point now = Clock::now());
    void put(const std::string& host, unsigned short port, const Endpoints& endpoints,
             Clock::time_point now = Clock::now());
    // A connection to host:port's addresses failed.
    void shorten(const std::string& host, unsigned short port,
                 Clock::time_point now = Clock::now());

    // get(), and on a miss joins the lookup of host:port in flight or
    // starts one. OWNER must be followed by one finish() for host:port,
    // whatever became of the lookup, or the waiters wait forever.
    Join join(const std::string& host, unsigned short port, Endpoints& endpoints, Waiter waiter,
              Clock::time_point now = Clock::now());
    // Ends the lookup of host:port: a success is kept (as put() does), then
    // every waiter that joined it is called, on this thread, with the lock
    // released.
    void finish(const std::string& host, unsigned short port, int state, int error,
                const Endpoints& endpoints, Clock::time_point now = Clock::now());

    size_t size() const;
    // Lookups in flight (distinct host:port).
    size_t in_flight() const;

private:
    struct Entry
    {
        Endpoints endpoints;
        Clock::time_point expiry;
    };
    static std::string key(const std::string& host, unsigned short port);
    bool get_locked(const std::string& key, Endpoints& endpoints, Clock::time_point now);
    void put_locked(std::string key, const Endpoints& endpoints, Clock::time_point now);

    const std::chrono::seconds ttl_;
    const std::chrono::seconds ttl_min_;
    const size_t max_entries_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // Waiters of each lookup in flight (its owner not among them).
    std::unordered_map<std::string, std::vector<Waiter>> flights_;
};

} // namespace client_detail
