#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

namespace kernel_detail
{
class BlockingPool;
}

namespace client_detail
{

// Name resolution for outbound connections. getaddrinfo blocks, for
// seconds when a name server is slow, so it runs on a pool of its own
// (never on an event loop, nor on the kernel's pool, where it would hold up
// file I/O); the result is posted back to the loop that asked. Lookups of
// one host:port in flight at once share one getaddrinfo (DnsCache).
// Numeric addresses are converted at once, without leaving the loop.
//
// Failures come out as the task states the engine reports:
// WFT_STATE_DNS_ERROR with getaddrinfo's EAI_* code (EAI_NONAME -2,
// EAI_AGAIN -3 ...), or WFT_STATE_SYS_ERROR with errno for EAI_SYSTEM.
class HostResolver
{
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Handler = std::function<void(int state, int error, Endpoints endpoints)>;

    // host is an IPv4 or IPv6 literal (without brackets): fills endpoints
    // and returns true. Otherwise false, endpoints untouched.
    static bool resolve_numeric(const std::string& host, unsigned short port, Endpoints& endpoints);

    // Blocking lookup of host: TCP addresses in getaddrinfo's order. Returns
    // the task state (WFT_STATE_SUCCESS, _DNS_ERROR, _SYS_ERROR) and sets
    // *error. Runs on any thread.
    static int lookup(const std::string& host, unsigned short port, Endpoints& endpoints,
                      int *error);

    // Answers from DnsCache, or waits for the lookup of host:port already
    // in flight, or runs lookup on pool() (a success goes into DnsCache);
    // then handler runs on ioc (WFT_STATE_ABORTED when process exit began
    // before the lookup started). Returns 0, or -1 when the pool no longer
    // takes work (process exit); handler is then never called.
    static int resolve(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                       Handler handler);

    // The resolver's threads: WFGlobalSettings::dns_threads of them, named
    // "morvel-dns", started on first use, stopped by a stop hook at exit.
    static kernel_detail::BlockingPool& pool();
};

} // namespace client_detail
