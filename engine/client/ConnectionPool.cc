/*
 * Keeps idle connections for reuse, one pool per io_context, grouped by a string key. put parks a
 * connection and starts its watch, take stops the watch and hands the connection out, and a watch
 * that fires removes its own entry. Nothing here locks, so calls on one pool must not overlap.
 */
#include "client/detail/ConnectionPool.h"

#include <algorithm>

#include "client/detail/ClientConnection.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/WFGlobal.h"

namespace client_detail
{

using kernel_detail::EventLoops;

boost::asio::execution_context::id ConnectionPool::id;

ConnectionPool::ConnectionPool(boost::asio::execution_context& ctx) :
    boost::asio::execution_context::service(ctx)
{
}

ConnectionPool& ConnectionPool::of(boost::asio::io_context& ioc)
{
    return boost::asio::use_service<ConnectionPool>(ioc);
}

size_t ConnectionPool::max_idle_per_key()
{
    // Read once, so later changes to the settings have no effect. Raising 0 to 1 also keeps put
    // from calling front() on an empty list.
    static const size_t max = [] {
        size_t n = WFGlobal::get_global_settings()->endpoint_params.max_connections;
        return n > 0 ? n : size_t(1);
    }();
    return max;
}

std::shared_ptr<ClientConnection> ConnectionPool::take(const std::string& key)
{
    auto it = idle_.find(key);
    if (it == idle_.end())
        return nullptr;
    // The newest connection is reused first, while put evicts the oldest. back() is valid because
    // a list that becomes empty is erased with its key.
    std::shared_ptr<ClientConnection> conn = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty())
        idle_.erase(it);
    conn->cancel();
    return conn;
}

void ConnectionPool::put(const std::string& key, std::shared_ptr<ClientConnection> conn,
                         int idle_ms)
{
    if (shut_down_ || EventLoops::stopping())
        return;
    auto& list = idle_[key];
    if (list.size() >= max_idle_per_key()) {
        // The pending wait holds its own reference to the connection, so erasing the entry alone
        // would leave the socket open until that wait ended.
        list.front()->cancel();
        list.erase(list.begin());
    }
    ClientConnection *raw = conn.get();
    list.push_back(std::move(conn));
    // The watch handler is dropped by take() (cancel) or run once; it holds
    // no reference to the connection, only the pool's entry does.
    raw->watch(idle_ms, [this, key, raw](int, int) { remove(key, raw); });
}

void ConnectionPool::remove(const std::string& key, const ClientConnection *conn)
{
    auto it = idle_.find(key);
    if (it == idle_.end())
        return;
    auto& list = it->second;
    auto pos =
        std::find_if(list.begin(), list.end(), [conn](const std::shared_ptr<ClientConnection>& c) {
            return c.get() == conn;
        });
    if (pos == list.end())
        return;
    // The connection's own handler is running: let it finish before the
    // last reference goes.
    std::shared_ptr<ClientConnection> keep = std::move(*pos);
    list.erase(pos);
    if (list.empty())
        idle_.erase(it);
}

size_t ConnectionPool::idle_count(const std::string& key) const
{
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

void ConnectionPool::shutdown()
{
    // Set first, so that a connection returned from now on is dropped by put; close_idle alone
    // leaves the pool usable.
    shut_down_ = true;
    close_idle();
}

void ConnectionPool::close_idle()
{
    for (auto& entry : idle_) {
        for (auto& conn : entry.second)
            conn->cancel();
    }
    idle_.clear();
}

} // namespace client_detail
