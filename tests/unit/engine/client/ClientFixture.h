#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "workflow/HttpUtil.h"
#include "workflow/WFHttpTask.h"

// What a client task's callback saw, copied out of the task (which is
// deleted right after the callback).
struct Outcome
{
    int state = -99;
    int error = 0;
    int timeout_reason = -1;
    std::string detail;    // get_error_detail(), "" if null
    std::string code;      // status code, "" if none
    bool has_body = false; // get_parsed_body succeeded
    std::string body;      // parsed body as received
    std::vector<std::pair<std::string, std::string>> headers;
    bool on_loop = false;      // the callback ran on an event loop
    bool inside_start = false; // ... inside the call that started it
    bool has_series = false;   // series_of(task) was set

    std::string header(const std::string& name) const;
};

// Creates client tasks whose callbacks record an Outcome, and waits for
// them with a deadline.
class Fetch
{
public:
    explicit Fetch(const std::string& url, int redirect_max = 0, int retry_max = 0);

    WFHttpTask *task() { return task_; }
    // Starts the task in a series of its own and waits for its callback
    // (at most timeout_ms; a miss fails the test and returns state -99).
    Outcome run(int timeout_ms = 10000);
    // Waits for the callback of a task started elsewhere (in a series).
    Outcome wait(int timeout_ms = 10000);

    // Records the task's outcome (what the callback does).
    static Outcome record(WFHttpTask *task);

private:
    struct Shared
    {
        std::promise<Outcome> promise;
    };
    WFHttpTask *task_;
    std::shared_ptr<Shared> shared_;
    std::future<Outcome> future_;
};

// Marks the calling thread as inside a start() call while alive.
class StartingScope
{
public:
    StartingScope();
    ~StartingScope();
    static bool active();
};
