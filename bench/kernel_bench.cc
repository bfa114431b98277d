// Kernel costs: go-task round trips through a compute queue, and how late
// 1 ms timers fire.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release
//         -DMORVEL_BUILD_BENCH=ON -DMORVEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target kernel_bench && build/bench/bench/kernel_bench
//
// Round trip: the caller starts a go task with an empty function and waits
// for its callback (queue, compute thread wake-up, callback, caller wake-up).
// Batch: n go tasks started at once, the time per task until all are back.
// Chain: one series of n go tasks, each dispatched from the compute thread
// that finished the previous one. Timer lateness: fire time minus (start
// time + 1 ms), for 10,000 timers pending at once (started from one thread,
// or by the loops themselves) and for 10,000 run one after another in one
// series; percentiles in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/detail/EventLoops.h"
#include "workflow/WFFacilities.h"
#include "workflow/WFTaskFactory.h"

using kernel_detail::EventLoops;

namespace
{

using Clock = std::chrono::steady_clock;

void GoTaskRoundTrip(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable cond;
    for (auto _ : state) {
        bool back = false;
        WFGoTask *task = WFTaskFactory::create_go_task("bench", [] {});
        task->set_callback([&](WFGoTask *) {
            std::lock_guard<std::mutex> lock(mutex);
            back = true;
            cond.notify_one();
        });
        task->start();
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return back; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GoTaskRoundTrip)->UseRealTime();

void GoTaskBatch(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int queues = static_cast<int>(state.range(1));
    std::vector<std::string> names;
    for (int q = 0; q < queues; q++)
        names.push_back("bench" + std::to_string(q));
    for (auto _ : state) {
        // Counted with an atomic and polled, so that the waiting itself adds
        // no lock to the tasks' path.
        std::atomic<int> left{n};
        for (int i = 0; i < n; i++) {
            WFGoTask *task = WFTaskFactory::create_go_task(names[i % queues], [] {});
            task->set_callback(
                [&left](WFGoTask *) { left.fetch_sub(1, std::memory_order_release); });
            task->start();
        }
        while (left.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(GoTaskBatch)
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void GoTaskChain(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        WFFacilities::WaitGroup wg(1);
        SeriesWork *series =
            Workflow::create_series_work(nullptr, [&wg](const SeriesWork *) { wg.done(); });
        for (int i = 0; i < n; i++)
            series->push_back(WFTaskFactory::create_go_task("bench-chain", [] {}));
        series->start();
        wg.wait();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(GoTaskChain)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double>& v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[i];
}

void report(benchmark::State& state, std::vector<double>& late_us)
{
    state.counters["p50_us"] = percentile(late_us, 0.50);
    state.counters["p99_us"] = percentile(late_us, 0.99);
    state.counters["max_us"] = percentile(late_us, 1.0);
    state.counters["min_us"] = percentile(late_us, 0.0);
}

void TimerLatenessConcurrent(benchmark::State& state)
{
    constexpr int N = 10000;
    std::vector<double> late_us(N);
    for (auto _ : state) {
        std::atomic<int> left{N};
        for (int i = 0; i < N; i++) {
            auto start = Clock::now();
            WFTaskFactory::create_timer_task(
                0, 1000000,
                [&late_us, &left, i, start](WFTimerTask *) {
                    auto late = Clock::now() - start - std::chrono::milliseconds(1);
                    late_us[i] = std::chrono::duration<double, std::micro>(late).count();
                    left.fetch_sub(1, std::memory_order_release);
                })
                ->start();
        }
        while (left.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
    report(state, late_us);
}
BENCHMARK(TimerLatenessConcurrent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 10,000 timers, each loop starting its share of them, as request
// handlers do (tasks then live and die on one thread).
void TimerLatenessFromLoops(benchmark::State& state)
{
    constexpr int N = 10000;
    std::vector<double> late_us(N);
    EventLoops& loops = EventLoops::instance();
    const int n_loops = static_cast<int>(loops.size());
    for (auto _ : state) {
        std::atomic<int> left{N};
        for (int l = 0; l < n_loops; l++) {
            boost::asio::post(loops.loop(l), [&, l] {
                for (int i = l; i < N; i += n_loops) {
                    auto start = Clock::now();
                    WFTaskFactory::create_timer_task(
                        0, 1000000,
                        [&late_us, &left, i, start](WFTimerTask *) {
                            auto late = Clock::now() - start - std::chrono::milliseconds(1);
                            late_us[i] = std::chrono::duration<double, std::micro>(late).count();
                            left.fetch_sub(1, std::memory_order_release);
                        })
                        ->start();
                }
            });
        }
        while (left.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
    report(state, late_us);
}
BENCHMARK(TimerLatenessFromLoops)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void TimerLatenessSequential(benchmark::State& state)
{
    constexpr int N = 10000;
    std::vector<double> late_us;
    late_us.reserve(N);
    for (auto _ : state) {
        WFFacilities::WaitGroup wg(1);
        Clock::time_point start;
        std::function<void(WFTimerTask *)> on_timer = [&](WFTimerTask *t) {
            auto late = Clock::now() - start - std::chrono::milliseconds(1);
            late_us.push_back(std::chrono::duration<double, std::micro>(late).count());
            if (late_us.size() < N) {
                start = Clock::now();
                series_of(t)->push_back(WFTaskFactory::create_timer_task(0, 1000000, on_timer));
            }
        };
        start = Clock::now();
        Workflow::start_series_work(WFTaskFactory::create_timer_task(0, 1000000, on_timer),
                                    [&wg](const SeriesWork *) { wg.done(); });
        wg.wait();
    }
    report(state, late_us);
}
BENCHMARK(TimerLatenessSequential)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
