// HTTP client task round trips against an engine server on loopback:
// sequential keep-alive requests in one series, and many series at once.
// Reports requests per second (items_per_second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "workflow/HttpUtil.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFHttpTask.h"
#include "workflow/Workflow.h"

namespace
{

// One server for the whole run, answering "ok".
unsigned short server_port()
{
    // Built on the first call and kept in a static pointer that is not deleted, so later calls
    // reuse the same listening server.
    static WFHttpServer *server = [] {
        auto *s = new WFHttpServer([](WFHttpTask *task) {
            protocol::HttpResponse *resp = task->get_resp();
            resp->set_http_version("HTTP/1.1");
            protocol::HttpUtil::set_response_status(resp, 200);
            resp->add_header_pair("Content-Length", "2");
            resp->append_output_body("ok");
        });
        // Port 0 lets the kernel pick a free port, which is why the real one is read back below.
        if (s->start(AF_INET, "127.0.0.1", 0) != 0)
            abort();
        return s;
    }();
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    server->get_listen_addr((struct sockaddr *)&addr, &len);
    return ntohs(addr.sin_port);
}

// Runs series_count series of per_series requests each; returns when all
// have finished.
void run(const std::string& url, int series_count, int per_series)
{
    std::mutex mutex;
    std::condition_variable cond;
    // Set to the full count before any series starts, so an early finisher cannot bring it to 0
    // while others are still to be started.
    int left = series_count;
    std::atomic<int> failures{0};
    for (int s = 0; s < series_count; s++) {
        SeriesWork *series = nullptr;
        for (int i = 0; i < per_series; i++) {
            WFHttpTask *task =
                WFTaskFactory::create_http_task(url, 0, 0, [&failures](WFHttpTask *t) {
                    if (t->get_state() != WFT_STATE_SUCCESS)
                        failures++;
                });
            // The first task creates the series and the rest queue behind it, so per_series must
            // be at least 1 or series stays null at start().
            if (series)
                series->push_back(task);
            else
                series = Workflow::create_series_work(task, [&](const SeriesWork *) {
                    // Notifying under the lock keeps run() from returning, and destroying cond and
                    // mutex, while this callback still uses them.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (--left == 0)
                        cond.notify_all();
                });
        }
        series->start();
    }
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return left == 0; });
    // One failed request ends the process, so no rate is reported for a run with errors.
    if (failures.load() != 0)
        abort();
}

void BM_ClientSequential(benchmark::State& state)
{
    std::string url = "http://127.0.0.1:" + std::to_string(server_port()) + "/";
    constexpr int PerSeries = 1000;
    for (auto _ : state)
        run(url, 1, PerSeries);
    state.SetItemsProcessed(state.iterations() * PerSeries);
}
// The calling thread sleeps in run() while the requests are served, so the rate must come from
// wall time, not its CPU time.
BENCHMARK(BM_ClientSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientParallelSeries(benchmark::State& state)
{
    std::string url = "http://127.0.0.1:" + std::to_string(server_port()) + "/";
    int series = int(state.range(0));
    constexpr int PerSeries = 200;
    for (auto _ : state)
        run(url, series, PerSeries);
    // With 16 series one iteration counts 16 * 200 = 3200 requests.
    state.SetItemsProcessed(state.iterations() * series * PerSeries);
}
BENCHMARK(BM_ClientParallelSeries)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
