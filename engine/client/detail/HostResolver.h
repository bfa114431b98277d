#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

// Name resolution for outbound connections. getaddrinfo blocks, so it runs
// on the engine's blocking pool and never on an event loop; the result is
// posted back to the loop that asked. Numeric addresses are converted at
// once, without leaving the loop.
//
// Failures come out as the task states the engine reports:
// WFT_STATE_DNS_ERROR with getaddrinfo's EAI_* code (EAI_NONAME -2,
// EAI_AGAIN -3 ...), or WFT_STATE_SYS_ERROR with errno for EAI_SYSTEM.
class HostResolver
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Handler = std::function<void (int state, int error, Endpoints endpoints)>;

    // host is an IPv4 or IPv6 literal (without brackets): fills endpoints
    // and returns true. Otherwise false, endpoints untouched.
    static bool resolve_numeric(const std::string& host, unsigned short port, Endpoints& endpoints);

    // Blocking lookup of host: TCP addresses in getaddrinfo's order. Returns
    // the task state (WFT_STATE_SUCCESS, _DNS_ERROR, _SYS_ERROR) and sets
    // *error. Runs on any thread.
    static int lookup(const std::string& host, unsigned short port, Endpoints& endpoints, int *error);

    // Runs lookup on the blocking pool (a success goes into DnsCache) and
    // then handler on ioc. Returns 0,
    // or -1 when the pool no longer takes work (process exit); handler is
    // then never called.
    static int resolve(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                       Handler handler);
};
