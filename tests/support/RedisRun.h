#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workflow/WFRedisTask.h"

// What a Redis task's callback saw, copied out of the task (which is
// deleted right after the callback).
struct RedisOutcome
{
    int state = -99;
    int error = 0;
    int timeout_reason = -1;
    protocol::RedisValue value;
};

// Runs one command and waits for its callback (at most timeout_ms; a miss
// fails the test and gives state -99).
inline RedisOutcome run_redis(const std::string& url, const std::string& command,
                              const std::vector<std::string>& params, int retry_max = 0,
                              int timeout_ms = 15000)
{
    auto promise = std::make_shared<std::promise<RedisOutcome>>();
    std::future<RedisOutcome> future = promise->get_future();
    WFRedisTask *task = WFTaskFactory::create_redis_task(url, retry_max, [promise](WFRedisTask *t) {
        RedisOutcome o;
        o.state = t->get_state();
        o.error = t->get_error();
        o.timeout_reason = t->get_timeout_reason();
        t->get_resp()->get_result(o.value);
        promise->set_value(std::move(o));
    });
    task->get_req()->set_request(command, params);
    task->start();
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        ADD_FAILURE() << "no callback for " << command << " within " << timeout_ms << " ms";
        return RedisOutcome();
    }
    return future.get();
}
