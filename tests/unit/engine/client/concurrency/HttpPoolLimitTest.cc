#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TestPeer.h"
#include "workflow/WFGlobal.h"
#include "workflow/Workflow.h"

// The HTTP client's connections per target under load: max_connections
// caps those open at once over all loops, the tasks beyond it wait for one
// (within connect_timeout) instead of opening more, and the connections are
// kept for the next requests instead of being closed once some idle cap is
// passed. The cap and the timeouts are lowered for the whole program before
// the first task.
namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

constexpr size_t Cap = 8;
constexpr int ConnectTimeout = 500;
constexpr int ResponseTimeout = 4000;

class Setup : public ::testing::Environment
{
public:
    void SetUp() override
    {
        struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
        settings.endpoint_params.max_connections = Cap;
        settings.endpoint_params.connect_timeout = ConnectTimeout;
        settings.endpoint_params.response_timeout = ResponseTimeout;
        settings.poller_threads = 2;
        WORKFLOW_library_init(&settings);
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Setup);

// Requests the peer holds, counted: each waits (up to a limit) until
// `until` of them are held at once, so that the cap is reached for sure.
class Held
{
public:
    explicit Held(size_t until) : until_(until) {}

    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        now_++;
        most_ = std::max(most_, now_);
        cond_.notify_all();
        cond_.wait_for(lock, std::chrono::seconds(2), [this] { return most_ >= until_; });
        now_--;
    }

    size_t most()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t until_;
    size_t now_ = 0;
    size_t most_ = 0;
};

} // namespace

TEST(HttpPoolLimit, ManyConcurrentRequestsShareTheCappedConnections)
{
    Held held(Cap);
    TestPeer peer([&held](const Request& req, Connection& conn) {
        held.hold();
        conn.send(TestPeer::response(200, req.uri));
    });
    constexpr int Tasks = 8 * Cap;
    std::vector<std::unique_ptr<Fetch>> fetches;
    for (int i = 0; i < Tasks; i++) {
        fetches.push_back(std::make_unique<Fetch>(peer.url("/r" + std::to_string(i))));
        Workflow::start_series_work(fetches.back()->task(), nullptr);
    }
    for (int i = 0; i < Tasks; i++) {
        Outcome out = fetches[size_t(i)]->wait(20000);
        EXPECT_EQ(out.state, WFT_STATE_SUCCESS) << i;
        EXPECT_EQ(out.body, "/r" + std::to_string(i));
    }
    // As many in flight as the cap lets through, never more, over exactly
    // that many connections: the ones beyond the cap waited for a free one.
    EXPECT_EQ(held.most(), Cap);
    EXPECT_EQ(peer.connections(), int(Cap));
}

TEST(HttpPoolLimit, ATaskBeyondTheCapTimesOutWaitingForAConnection)
{
    // The peer never answers: the first Cap tasks hold every connection
    // until their response timeout.
    TestPeer peer([](const Request&, Connection&) {});
    std::vector<std::unique_ptr<Fetch>> holders;
    for (size_t i = 0; i < Cap; i++) {
        holders.push_back(std::make_unique<Fetch>(peer.url("/hold")));
        Workflow::start_series_work(holders.back()->task(), nullptr);
    }
    ASSERT_TRUE(peer.wait_requests(Cap, 5000));

    auto started = std::chrono::steady_clock::now();
    Outcome late = Fetch(peer.url("/late")).run(5000);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    EXPECT_EQ(late.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(late.error, ETIMEDOUT);
    EXPECT_EQ(late.timeout_reason, TOR_CONNECT_TIMEOUT);
    EXPECT_GE(waited, ConnectTimeout - 50);
    EXPECT_LT(waited, ResponseTimeout);
    EXPECT_EQ(peer.connections(), int(Cap));

    for (auto& holder : holders) {
        Outcome out = holder->wait(ResponseTimeout + 5000);
        EXPECT_EQ(out.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(out.timeout_reason, TOR_TRANSMIT_TIMEOUT);
    }
}
