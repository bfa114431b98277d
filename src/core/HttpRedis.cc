// Redis bridge: HttpResp::Redis queues an engine Redis task on the
// request's series; its callback sums the outcome up in a JSON document
// (redis_json_res) and answers with it or hands it on.

#include "core/HttpRedis.h"

#include <string>
#include <vector>

#include "base/Json.h"
#include "core/HttpMsg.h"
#include "core/detail/Guarded.h"
#include "workflow/RedisMessage.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFRedisTask.h"
#include "workflow/WFTaskFactory.h"

namespace morvel
{

namespace
{

const std::string& param(const std::vector<std::string>& params, size_t i)
{
    static const std::string none;
    return i < params.size() ? params[i] : none;
}

WFRedisTask* create_task(const std::string& url, const std::string& command,
                         const std::vector<std::string>& params, redis_callback_t&& callback)
{
    WFRedisTask* task =
        WFTaskFactory::create_redis_task(url, HttpResp::kRedisRetryMax, std::move(callback));
    task->get_req()->set_request(command, params);
    return task;
}

}  // namespace

::morvel::Json redis_json_res(WFRedisTask* task)
{
    ::morvel::Json js;
    int state = task->get_state();
    int error = task->get_error();
    if (state != WFT_STATE_SUCCESS)
    {
        switch (state)
        {
        case WFT_STATE_SYS_ERROR:
        case WFT_STATE_DNS_ERROR:
            // strerror's and gai_strerror's texts, as the engine gives them
            js["errmsg"] =
                std::string(state == WFT_STATE_SYS_ERROR ? "system error: " : "DNS error: ") +
                WFGlobal::get_error_string(state, error);
            break;
        case WFT_STATE_SSL_ERROR:
            js["errmsg"] = "SSL error: " + std::to_string(error);
            break;
        case WFT_STATE_TASK_ERROR:
            js["errmsg"] = "Task error: " + std::to_string(error);
            break;
        default:
            break;
        }
        return js;
    }

    const protocol::RedisValue* value = task->get_resp()->result_ptr();
    if (value->is_error())
    {
        js["errmsg"] = "Error reply. Need a password?\n";
        return js;
    }

    std::string command;
    std::vector<std::string> params;
    task->get_req()->get_command(command);
    task->get_req()->get_params(params);
    if (command == "SET")
    {
        js["status"] = "success";
        js["cmd"] = "SET";
        js[param(params, 0)] = param(params, 1);
    }
    else if (command == "GET")
    {
        js["cmd"] = "GET";
        if (value->is_string())
        {
            js[param(params, 0)] = value->string_value();
            js["status"] = "success";
        }
        else
        {
            js["errmsg"] = "value is not a string value";
        }
    }
    return js;
}

void HttpResp::Redis(const std::string& url, const std::string& command,
                     const std::vector<std::string>& params)
{
    add_task(create_task(url, command, params,
                         [this](WFRedisTask* task) { this->Json(redis_json_res(task)); }));
}

void HttpResp::Redis(const std::string& url, const std::string& command,
                     const std::vector<std::string>& params, const RedisJsonFunc& func)
{
    HttpServerTask* server_task = task_;
    add_task(create_task(url, command, params, [func, server_task](WFRedisTask* task) {
        ::morvel::Json js = redis_json_res(task);
        if (func)
            detail::run_for_request(server_task, "Redis callback", [&] { func(&js); });
    }));
}

void HttpResp::Redis(const std::string& url, const std::string& command,
                     const std::vector<std::string>& params, const RedisFunc& func)
{
    HttpServerTask* server_task = task_;
    add_task(create_task(url, command, params, [func, server_task](WFRedisTask* task) {
        if (func)
            detail::run_for_request(server_task, "Redis callback", [&] { func(task); });
    }));
}

}  // namespace morvel
