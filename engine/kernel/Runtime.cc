#include "kernel/detail/Runtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>

#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/ComputePool.h"
#include "kernel/detail/ConditionalRegistry.h"
#include "kernel/detail/EventLoops.h"
#include "kernel/detail/TimerQueue.h"

namespace
{

std::atomic<bool> g_stopping{false};
thread_local bool tl_engine_thread = false;

// The settings given to WORKFLOW_library_init; paths are copied.
struct Settings
{
    std::mutex mutex;
    WFGlobalSettings value = GLOBAL_SETTINGS_DEFAULT;
    std::string resolv_conf_path;
    std::string hosts_path;
};

Settings& settings()
{
    static Settings *s = new Settings;
    return *s;
}

// Its destructor, run with the other statics at process exit, stops the
// engine. Constructed on the engine's first use, so statics constructed
// before that (a global server object) are destroyed after it, and find
// the engine stopped rather than gone.
struct RuntimeOwner
{
    RuntimeOwner() { signal(SIGPIPE, SIG_IGN); }
    ~RuntimeOwner() { kernel_detail::Runtime::shutdown(); }
};

} // namespace

void WORKFLOW_library_init(const struct WFGlobalSettings *settings_in)
{
    if (!settings_in)
        return;
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.value = *settings_in;
    s.resolv_conf_path = settings_in->resolv_conf_path ? settings_in->resolv_conf_path : "";
    s.hosts_path = settings_in->hosts_path ? settings_in->hosts_path : "";
    s.value.resolv_conf_path = s.resolv_conf_path.c_str();
    s.value.hosts_path = s.hosts_path.c_str();
}

const struct WFGlobalSettings *WFGlobal::get_global_settings()
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return &s.value;
}

namespace kernel_detail
{

void Runtime::ensure()
{
    static RuntimeOwner owner;
}

bool Runtime::stopping()
{
    return g_stopping.load(std::memory_order_acquire);
}

int Runtime::cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    return 1;
}

WFGlobalSettings Runtime::resolved_settings()
{
    WFGlobalSettings value;
    {
        Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        value = s.value;
    }
    int cpus = cpu_count();
    if (value.poller_threads <= 0)
        value.poller_threads = cpus;
    if (value.compute_threads <= 0)
        value.compute_threads = cpus;
    if (value.dns_threads <= 0)
        value.dns_threads = 4;
    return value;
}

void Runtime::mark_engine_thread(const char *name)
{
    tl_engine_thread = true;
    pthread_setname_np(pthread_self(), name);
}

bool Runtime::on_engine_thread()
{
    return tl_engine_thread;
}

void Runtime::shutdown()
{
    if (g_stopping.exchange(true, std::memory_order_acq_rel))
        return;
    // exit() called from a callback: joining would wait for ourselves.
    if (tl_engine_thread)
        return;

    EventLoops *loops = EventLoops::started();
    if (loops)
        loops->run_stop_hooks();
    ConditionalRegistry::abort_all();
    TimerQueue::abort_all();
    if (ComputePool *pool = ComputePool::started())
        pool->stop();
    if (BlockingPool *pool = BlockingPool::started())
        pool->stop();
    if (loops)
        loops->stop();
}

} // namespace kernel_detail
