#pragma once

#include <future>
#include <string>
#include <utility>

#include <condition_variable>
#include <mutex>

#include "workflow/WFTaskFactory.h"

class WFFacilities
{
public:
    // Blocks the calling thread; a timer on the engine does the waiting.
    // Not on an engine thread.
    static void usleep(unsigned int microseconds);

    // Starts func(args...) as a go task on the queue of that name.
    template<class FUNC, class... ARGS>
    static void go(const std::string& queue_name, FUNC&& func, ARGS&&...args)
    {
        WFTaskFactory::create_go_task(queue_name, std::forward<FUNC>(func),
                                      std::forward<ARGS>(args)...)
            ->start();
    }

    // Lets a thread wait for n events. done() and add() from any thread;
    // wait() not on an engine thread. Counts below zero stay at zero.
    class WaitGroup
    {
    public:
        explicit WaitGroup(int n) : nleft_(n > 0 ? n : 0) {}
        WaitGroup(const WaitGroup&) = delete;
        WaitGroup& operator=(const WaitGroup&) = delete;

        void done();
        void add(int n);
        void wait() const;
        // ready once the count is zero, timeout after timeout_ms
        // milliseconds (-1: wait without limit).
        std::future_status wait(int timeout_ms) const;

    private:
        mutable std::mutex mutex_;
        mutable std::condition_variable cond_;
        int nleft_;
    };
};
