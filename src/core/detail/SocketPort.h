#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace morvel
{
namespace detail
{

// The port of an IPv4 or IPv6 address in host byte order, 0 for another
// family.
inline unsigned short port_of(const struct sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

}  // namespace detail
}  // namespace morvel
