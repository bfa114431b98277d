#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "workflow/WFFacilities.h"
#include "workflow/WFTask.h"

// Every wait in these tests has a deadline, so a hang fails instead.
constexpr int WAIT_MS = 10000;

inline bool wait_for(WFFacilities::WaitGroup& wg, int ms = WAIT_MS)
{
    return wg.wait(ms) == std::future_status::ready;
}

// Polls pred until it holds or ms pass.
inline bool eventually(const std::function<bool()>& pred, int ms = WAIT_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A task that finishes inside dispatch() and runs fn as its callback.
class InlineTask : public WFGenericTask
{
public:
    explicit InlineTask(std::function<void(InlineTask *)> fn = nullptr, bool *destroyed = nullptr) :
        fn_(std::move(fn)),
        destroyed_(destroyed)
    {
    }
    ~InlineTask() override
    {
        if (destroyed_)
            *destroyed_ = true;
    }

protected:
    void dispatch() override
    {
        state = WFT_STATE_SUCCESS;
        subtask_done();
    }

    SubTask *done() override
    {
        SeriesWork *series = series_of(this);
        if (fn_)
            fn_(this);
        delete this;
        return series->pop();
    }

private:
    std::function<void(InlineTask *)> fn_;
    bool *destroyed_;
};
