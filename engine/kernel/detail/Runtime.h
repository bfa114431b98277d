#pragma once

#include "workflow/WFGlobal.h"

namespace kernel_detail
{

// Owns the engine's start and stop. Every part of the kernel calls
// Runtime::ensure() before it starts threads; the first call ignores
// SIGPIPE for the process and creates the static owner whose destructor
// runs shutdown() at process exit.
//
// The kernel's singletons are allocated once and never freed, so objects
// destroyed after the shutdown (other statics) still find them, stopped.
class Runtime
{
public:
    static void ensure();

    // True once shutdown() has begun.
    static bool stopping();

    // The settings of WORKFLOW_library_init (or the defaults), with the
    // thread counts resolved: poller, compute > 0 (affinity CPUs for <= 0),
    // dns_threads > 0 (4 for <= 0).
    static WFGlobalSettings resolved_settings();

    // CPUs in the process's affinity mask (at least 1).
    static int cpu_count();

    // Marks the calling thread as an engine thread and names it (at most
    // 15 characters: "morvel-loop", "morvel-compute", "morvel-io",
    // "morvel-dns").
    static void mark_engine_thread(const char *name);
    static bool on_engine_thread();

    // Stops everything in order: stop hooks; waiting conditionals aborted;
    // pending timers aborted; compute threads finish their running work and
    // joined, queued work aborted; blocking pool drained and joined; event
    // loops drained, stopped and joined. Work dispatched meanwhile finishes
    // at once as ABORTED. Runs once; on an engine thread (exit() from a
    // callback) only the flag is set.
    static void shutdown();
};

} // namespace kernel_detail
