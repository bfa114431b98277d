#include "client/detail/ClientTask.h"

#include "client/detail/ClientSslContext.h"
#include "client/detail/DnsCache.h"
#include "client/detail/HostResolver.h"

namespace client_detail
{

const EndpointParams& endpoint_params()
{
    static const EndpointParams params = WFGlobal::get_global_settings()->endpoint_params;
    return params;
}

size_t max_connections()
{
    static const size_t cap = std::max<size_t>(endpoint_params().max_connections, 1);
    return cap;
}

bool resolve_target(boost::asio::io_context& loop, const std::string& host, unsigned short port,
                    std::function<void(int state, int error, Endpoints endpoints)> handler)
{
    Endpoints endpoints;
    if (HostResolver::resolve_numeric(host, port, endpoints) ||
        DnsCache::instance().get(host, port, endpoints)) {
        handler(WFT_STATE_SUCCESS, 0, std::move(endpoints));
        return true;
    }
    return HostResolver::resolve(loop, host, port, std::move(handler)) == 0;
}

namespace
{

using OpenHandler =
    std::function<void(int state, int error, std::shared_ptr<ClientConnection> conn)>;

void on_connected(std::shared_ptr<ClientConnection> conn, const std::string& host,
                  unsigned short port, bool tls, OpenHandler handler)
{
    if (!tls) {
        handler(WFT_STATE_SUCCESS, 0, std::move(conn));
        return;
    }
    SSL_CTX *ctx = ClientSslContext::get();
    if (!ctx) {
        handler(WFT_STATE_SSL_ERROR, SSL_ERROR_SSL, std::move(conn));
        return;
    }
    // The certificate must be the host's the URL names, whichever of its
    // addresses the connection reached.
    Endpoints unused;
    bool ip = HostResolver::resolve_numeric(host, port, unused);
    ClientConnection *raw = conn.get();
    raw->handshake(ctx, host, ip, endpoint_params().ssl_connect_timeout,
                   [conn = std::move(conn), handler = std::move(handler)](
                       int state, int error) mutable { handler(state, error, std::move(conn)); });
}

} // namespace

void open_stream(boost::asio::io_context& loop, const std::string& host, unsigned short port,
                 bool tls, int connect_timeout, OpenHandler handler)
{
    auto on_resolved = [&loop, host, port, tls, connect_timeout,
                        handler](int state, int error, Endpoints endpoints) mutable {
        if (state != WFT_STATE_SUCCESS) {
            handler(state, error, nullptr);
            return;
        }
        auto conn = std::make_shared<ClientConnection>(loop);
        ClientConnection *raw = conn.get();
        raw->connect(std::move(endpoints), connect_timeout,
                     [conn = std::move(conn), host, port, tls,
                      handler = std::move(handler)](int state, int error) mutable {
                         if (state != WFT_STATE_SUCCESS) {
                             // The name may point elsewhere by now.
                             DnsCache::instance().shorten(host, port);
                             handler(state, error, std::move(conn));
                             return;
                         }
                         on_connected(std::move(conn), host, port, tls, std::move(handler));
                     });
    };
    if (!resolve_target(loop, host, port, on_resolved))
        handler(WFT_STATE_ABORTED, 0, nullptr);
}

} // namespace client_detail
