#pragma once

#include <stddef.h>

// The engine's scheduler: the set of event loops that run connections and
// callbacks. Handed to server tasks (WFGlobal::get_scheduler()); network
// code reaches the loops themselves through the kernel's EventLoops.
class CommScheduler
{
public:
    // Number of event loops.
    size_t loop_count() const;

    CommScheduler(const CommScheduler&) = delete;
    CommScheduler& operator=(const CommScheduler&) = delete;

private:
    CommScheduler() = default;
    friend class WFGlobal;
};
