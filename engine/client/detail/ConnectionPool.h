#pragma once

#include <stddef.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace client_detail
{

class ClientConnection;

// Idle keep-alive connections of one event loop, by target key (scheme,
// host, port). One pool per io_context, created on first use as an Asio
// service and torn down with its loop, so every call and every idle watch
// runs on that loop's thread and nothing is locked. A task only reuses
// connections of the loop it runs on.
//
// An idle connection leaves the pool when its idle time is over or when the
// peer closes it (or sends anything unasked); the pool then drops it.
class ConnectionPool : public boost::asio::execution_context::service
{
public:
    using key_type = ConnectionPool;
    static boost::asio::execution_context::id id;

    explicit ConnectionPool(boost::asio::execution_context& ctx);

    static ConnectionPool& of(boost::asio::io_context& ioc);

    // The most recently returned connection under key, no longer watched;
    // null when there is none.
    std::shared_ptr<ClientConnection> take(const std::string& key);

    // Keeps conn idle under key for at most idle_ms (> 0). Beyond
    // max_idle_per_key() connections under one key, the one idle longest is
    // closed to make room.
    void put(const std::string& key, std::shared_ptr<ClientConnection> conn, int idle_ms);

    // Closes every idle connection (process exit: the loop must run out of
    // work).
    void close_idle();

    size_t idle_count(const std::string& key) const;
    // endpoint_params.max_connections of the global settings, read once.
    static size_t max_idle_per_key();

private:
    void shutdown() override;
    void remove(const std::string& key, const ClientConnection *conn);

    std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConnection>>> idle_;
    bool shut_down_ = false;
};

} // namespace client_detail
