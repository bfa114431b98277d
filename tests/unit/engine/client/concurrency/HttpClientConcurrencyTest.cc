/*
 * Runs the HTTP client from several threads at once against a local peer that answers with the
 * request's own path, so a reply that reached the wrong task shows up as a body mismatch. Tasks
 * report from their callbacks into a Tally; the test thread waits on it first and reads the
 * failure count afterwards. The callbacks hold the Tally by reference, so it has to outlive them.
 * Plain series, TLS series and a mix of reset connections with failing lookups are covered.
 */
#include <errno.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TempCert.h"
#include "TestPeer.h"
#include "workflow/WFGlobal.h"
#include "workflow/Workflow.h"

namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

// Counts finished tasks and checks each one's result against its URL.
class Tally
{
public:
    // expected must be the exact number of done() calls: wait() looks for zero left, and a surplus
    // call would take the count below it.
    explicit Tally(int expected) : left_(expected) {}

    void done(bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok)
            failures_++;
        // Notifying under the mutex keeps the waiter from returning, and its Tally from leaving
        // the stack, before notify_all() is through.
        if (--left_ == 0)
            cond_.notify_all();
    }

    // True when every task finished within timeout_ms.
    bool wait(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return left_ == 0; });
    }

    int failures()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int left_;
    int failures_ = 0;
};

// A missing body reads as "", which cannot equal the non-empty paths the callers compare with.
std::string parsed_body(WFHttpTask *task)
{
    const void *body;
    size_t size;
    if (!task->get_resp()->get_parsed_body(&body, &size))
        return "";
    return std::string(static_cast<const char *>(body), size);
}

// Starts n_series series of per_series tasks each from n_threads threads at
// once; every task fetches base + "/s<i>/t<j>" and expects that path back.
void run_series(const std::string& base, int n_threads, int n_series, int per_series, Tally& tally)
{
    std::atomic<int> next{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < n_threads; t++) {
        starters.emplace_back([&] {
            // The shared counter gives each series number to one thread only. With 6 threads and
            // 48 series, each thread stops on drawing a number from 48 up, so next ends at 54.
            for (int s; (s = next++) < n_series;) {
                SeriesWork *series = nullptr;
                for (int j = 0; j < per_series; j++) {
                    std::string path = "/s" + std::to_string(s) + "/t" + std::to_string(j);
                    WFHttpTask *task = WFTaskFactory::create_http_task(
                        base + path, 0, 1, [path, &tally](WFHttpTask *task) {
                            tally.done(task->get_state() == WFT_STATE_SUCCESS &&
                                       parsed_body(task) == path);
                        });
                    // The first task founds the series and the rest queue behind it; starting only
                    // after the loop means nothing runs while tasks are still being added.
                    // per_series must be at least 1, or series would still be null at start().
                    if (!series)
                        series = Workflow::create_series_work(task, nullptr);
                    else
                        series->push_back(task);
                }
                series->start();
            }
        });
    }
    // Joining ends the use of the captured locals. It shows that the series were started, not that
    // they finished: that is the tally's part.
    for (auto& t : starters)
        t.join();
}

void echo_uri(const Request& req, Connection& conn)
{
    conn.send(TestPeer::response(200, req.uri));
}

} // namespace

TEST(HttpClientConcurrency, ManySeriesFromManyThreads)
{
    TestPeer peer(echo_uri);
    constexpr int Threads = 6, Series = 48, PerSeries = 6;
    Tally tally(Series * PerSeries);
    run_series("http://127.0.0.1:" + std::to_string(peer.port()), Threads, Series, PerSeries,
               tally);
    ASSERT_TRUE(tally.wait(30000));
    EXPECT_EQ(tally.failures(), 0);
    // Exactly 48 * 6 = 288 requests: a retry is allowed, but none may have reached the peer as a
    // duplicate.
    EXPECT_EQ(peer.requests().size(), size_t(Series * PerSeries));
    // Sequential tasks of a series reuse connections: far fewer than tasks.
    EXPECT_LE(peer.connections(), Series * PerSeries / 2);
}

TEST(HttpClientConcurrency, ManyTlsSeries)
{
    TempCa ca;
    TempCa::Leaf leaf;
    ASSERT_TRUE(ca.issue("localhost", "IP:127.0.0.1", leaf));
    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(ca.cert.c_str(), nullptr));
    TestPeer peer(echo_uri, leaf.cert, leaf.key);
    constexpr int Threads = 4, Series = 16, PerSeries = 4;
    Tally tally(Series * PerSeries);
    run_series("https://127.0.0.1:" + std::to_string(peer.port()), Threads, Series, PerSeries,
               tally);
    ASSERT_TRUE(tally.wait(30000));
    EXPECT_EQ(tally.failures(), 0);
}

TEST(HttpClientConcurrency, FailuresAndSuccessesSideBySide)
{
    // Resets the first attempt of every path; the retry gets the answer.
    std::atomic<int> answered{0};
    std::mutex seen_mutex;
    std::set<std::string> seen;
    TestPeer peer([&](const Request& req, Connection& conn) {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            // insert().second is true only the first time a path is seen, so each path is reset
            // once and answered from its second request on.
            if (seen.insert(req.uri).second) {
                conn.reset();
                return;
            }
        }
        answered++;
        conn.send(TestPeer::response(200, req.uri, "Connection: close\r\n"));
        conn.close();
    });
    constexpr int Tasks = 64;
    Tally ok(Tasks), dns(Tasks);
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; t++) {
        starters.emplace_back([&, t] {
            // Thread t takes every fourth number from t: thread 1 starts 1, 5, ..., 61, and the
            // four together cover 0 to 63 once.
            for (int i = t; i < Tasks; i += 4) {
                std::string path = "/" + std::to_string(i);
                WFTaskFactory::create_http_task(peer.url(path), 0, 3,
                                                [path, &ok](WFHttpTask *task) {
                                                    ok.done(task->get_state() ==
                                                                WFT_STATE_SUCCESS &&
                                                            parsed_body(task) == path);
                                                })
                    ->start();
                WFTaskFactory::create_http_task("http://a..invalid/", 0, 3,
                                                [&dns](WFHttpTask *task) {
                                                    dns.done(task->get_state() ==
                                                                 WFT_STATE_DNS_ERROR &&
                                                             task->get_error() == EAI_NONAME);
                                                })
                    ->start();
            }
        });
    }
    for (auto& t : starters)
        t.join();
    ASSERT_TRUE(ok.wait(30000));
    ASSERT_TRUE(dns.wait(30000));
    EXPECT_EQ(ok.failures(), 0);
    EXPECT_EQ(dns.failures(), 0);
    // One answer per path: a higher count would mean that a request was repeated after it had been
    // answered.
    EXPECT_EQ(answered.load(), Tasks);
}
