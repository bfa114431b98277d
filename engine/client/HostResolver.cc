#include "client/detail/HostResolver.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "client/detail/DnsCache.h"
#include "kernel/detail/BlockingPool.h"
#include "workflow/WFTask.h"

bool HostResolver::resolve_numeric(const std::string& host, unsigned short port, Endpoints& endpoints)
{
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return false;
    endpoints.assign(1, boost::asio::ip::tcp::endpoint(address, port));
    return true;
}

int HostResolver::lookup(const std::string& host, unsigned short port, Endpoints& endpoints, int *error)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;

    struct addrinfo *result = nullptr;
    std::string service = std::to_string(port);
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

int HostResolver::resolve(boost::asio::io_context& ioc, const std::string& host, unsigned short port,
                          Handler handler)
{
    return BlockingPool::instance().submit([&ioc, host, port, handler = std::move(handler)]() mutable {
        Endpoints endpoints;
        int error = 0;
        int state = lookup(host, port, endpoints, &error);
        if (state == WFT_STATE_SUCCESS)
            DnsCache::instance().put(host, port, endpoints);
        boost::asio::post(ioc, [handler = std::move(handler), state, error,
                                endpoints = std::move(endpoints)]() mutable {
            handler(state, error, std::move(endpoints));
        });
    });
}
