#pragma once

#include <stddef.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Addresses that name resolution found, reused for a while so that a new
// connection to a known host does not go through getaddrinfo again. Only
// successful lookups are kept. An entry lives ttl seconds; after a failed
// connection to its addresses it is cut to at most ttl_min seconds, so a
// host that moved is looked up again soon. Bounded in size.
//
// Thread-safe (one mutex): loops of every thread share it.
class DnsCache
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Clock = std::chrono::steady_clock;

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
    void shorten(const std::string& host, unsigned short port, Clock::time_point now = Clock::now());

    size_t size() const;

private:
    struct Entry
    {
        Endpoints endpoints;
        Clock::time_point expiry;
    };
    static std::string key(const std::string& host, unsigned short port);

    const std::chrono::seconds ttl_;
    const std::chrono::seconds ttl_min_;
    const size_t max_entries_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};
