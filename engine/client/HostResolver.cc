/*
 * Turns a host and port into TCP endpoints without blocking an event loop. A literal address is
 * converted in place; a name goes through DnsCache, which answers at once, queues the caller on a
 * lookup already in flight, or makes it the owner of a new one. The owner's lookup calls
 * getaddrinfo on a pool thread, hands the outcome to the cache, which wakes the queued callers,
 * and then answers the owner. Answers are posted to the io_context of the asker.
 */
#include "client/detail/HostResolver.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "client/detail/DnsCache.h"
#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"
#include "kernel/detail/Runtime.h"
#include "workflow/WFTask.h"

namespace client_detail
{

using kernel_detail::BlockingPool;
using kernel_detail::EventLoops;
using kernel_detail::Runtime;

// Does no name lookup, so it may run on a loop thread. When host is not an address literal,
// endpoints stay untouched.
bool HostResolver::resolve_numeric(const std::string& host, unsigned short port,
                                   Endpoints& endpoints)
{
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return false;
    endpoints.assign(1, boost::asio::ip::tcp::endpoint(address, port));
    return true;
}

int HostResolver::lookup(const std::string& host, unsigned short port, Endpoints& endpoints,
                         int *error)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list an address once per type, and connecting would
    // try duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;

    struct addrinfo *result = nullptr;
    std::string service = std::to_string(port);
    // Cleared so that EAI_SYSTEM cannot report an errno left by an earlier call; if it is still 0
    // afterwards, EINVAL stands in.
    errno = 0;
    int ret = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (ret != 0) {
        if (ret == EAI_SYSTEM) {
            *error = errno ? errno : EINVAL;
            return WFT_STATE_SYS_ERROR;
        }
        *error = ret;
        return WFT_STATE_DNS_ERROR;
    }

    endpoints.clear();
    for (struct addrinfo *ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        boost::asio::ip::tcp::endpoint ep;
        // The endpoint's storage has room for these two families, so the family check must come
        // before the copy.
        memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        endpoints.push_back(ep);
    }
    freeaddrinfo(result);
    if (endpoints.empty()) {
        *error = EAI_NONAME;
        return WFT_STATE_DNS_ERROR;
    }
    *error = 0;
    return WFT_STATE_SUCCESS;
}

BlockingPool& HostResolver::pool()
{
    static BlockingPool *pool = [] {
        auto *created = new BlockingPool(Runtime::resolved_settings().dns_threads, "morvel-dns");
        // At process exit lookups still queued end as aborted (see
        // resolve), running ones are waited for; their answers reach the
        // loops, which still run while stop hooks do.
        EventLoops::instance().add_stop_hook([created] { created->stop(); });
        return created;
    }();
    return *pool;
}

// Returns 0 when handler will be called later on ioc, and -1 when it will not be called at all.
int HostResolver::resolve(boost::asio::io_context& ioc, const std::string& host,
                          unsigned short port, Handler handler)
{
    // Every answer goes back to the loop that asked.
    DnsCache::Waiter answer = [&ioc, handler = std::move(handler)](int state, int error,
                                                                   const Endpoints& endpoints) {
        boost::asio::post(ioc, [handler, state, error, endpoints]() mutable {
            handler(state, error, std::move(endpoints));
        });
    };
    DnsCache& cache = DnsCache::instance();
    Endpoints cached;
    switch (cache.join(host, port, cached, answer)) {
    case DnsCache::HIT: answer(WFT_STATE_SUCCESS, 0, cached); return 0;
    case DnsCache::JOINED: return 0;
    case DnsCache::OWNER: break;
    }

    // host and port are captured by value, as the caller's strings may be gone when a pool thread
    // gets here.
    int ret = pool().submit([host, port, answer] {
        Endpoints endpoints;
        int error = 0;
        int state = WFT_STATE_ABORTED;
        if (!EventLoops::stopping())
            state = lookup(host, port, endpoints, &error);
        // The owner is not among the cache's waiters, hence the separate answer() below. The
        // aborted path must pass here too, or the queued callers would wait forever.
        DnsCache::instance().finish(host, port, state, error, endpoints);
        answer(state, error, endpoints);
    });
    if (ret < 0) {
        // Nobody will look the name up: those who joined meanwhile end as
        // aborted, and the caller ends its own task.
        cache.finish(host, port, WFT_STATE_ABORTED, 0, Endpoints());
        return -1;
    }
    return 0;
}

} // namespace client_detail
