#include "workflow/WFMemoryExchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>

#include <chrono>

#include "server/detail/MemoryConnection.h"
#include "server/detail/ServerCore.h"
#include "workflow/WFServer.h"

using server_detail::MemoryConnection;
using server_detail::MemoryExchangeState;

WFMemoryExchange WFServerBase::exchange(std::string input)
{
    struct sockaddr_in loopback = {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return exchange(std::move(input), (const struct sockaddr *)&loopback, sizeof loopback);
}

WFMemoryExchange WFServerBase::exchange(std::string input, const struct sockaddr *peer,
                                        socklen_t peer_len)
{
    auto state = std::make_shared<MemoryExchangeState>();
    if (core_->stopping()) {
        state->error = ESHUTDOWN;
        state->finished = true;
    } else
        MemoryConnection::start(core_.get(), state, std::move(input), peer, peer_len);
    return WFMemoryExchange(std::move(state));
}

bool WFMemoryExchange::wait(int timeout) const
{
    if (!state_)
        return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (timeout < 0) {
        state_->cv.wait(lock, [this] { return state_->finished; });
        return true;
    }
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout),
                               [this] { return state_->finished; });
}

bool WFMemoryExchange::finished() const
{
    if (!state_)
        return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
}

void WFMemoryExchange::disconnect()
{
    if (state_)
        MemoryConnection::disconnect(state_);
}

std::string WFMemoryExchange::output() const
{
    if (!state_)
        return std::string();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->output;
}

int WFMemoryExchange::error() const
{
    if (!state_)
        return ENOTCONN;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
}

bool WFMemoryExchange::kept_alive() const
{
    if (!state_)
        return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kept_alive;
}

long long WFMemoryExchange::requests() const
{
    if (!state_)
        return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}
