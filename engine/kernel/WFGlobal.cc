/*
 * Gives access to process-wide objects: the scheduler, the compute executor, execution queues by
 * name, default ports by scheme and texts for task errors. The shared objects it creates are built
 * on first use and not freed here, so pointers handed out stay usable through process exit. Queue
 * and port lookups take their own registry's mutex. The error text lookup picks its table by task
 * state, since the same number means different things under different states.
 */
#include "workflow/WFGlobal.h"

#include <netdb.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>

#include "kernel/detail/ComputePool.h"
#include "kernel/detail/EventLoops.h"
#include "kernel/detail/ExecQueue.h"
#include "workflow/WFTask.h"
#include "workflow/WFTaskError.h"

size_t CommScheduler::loop_count() const
{
    return kernel_detail::EventLoops::instance().size();
}

CommScheduler *WFGlobal::get_scheduler()
{
    // The event loops are brought up before the scheduler exists, so a caller that holds it can
    // count on them.
    static CommScheduler *scheduler = [] {
        kernel_detail::EventLoops::instance();
        return new CommScheduler;
    }();
    return scheduler;
}

Executor *WFGlobal::get_compute_executor()
{
    return &kernel_detail::ComputePool::instance();
}

namespace
{

struct QueueRegistry
{
    std::mutex mutex;
    std::unordered_map<std::string, ExecQueue *> queues;
};

QueueRegistry& queue_registry()
{
    static QueueRegistry *registry = new QueueRegistry;
    return *registry;
}

} // namespace

ExecQueue *WFGlobal::get_exec_queue(const std::string& queue_name)
{
    QueueRegistry& registry = queue_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The reference is to the map's slot: a new name inserts null, which is then filled under the
    // same lock, so two threads asking for one name get the same queue.
    ExecQueue *& queue = registry.queues[queue_name];
    if (!queue)
        queue = new ExecQueue(queue_name);
    return queue;
}

namespace
{

// Expects the result codes of SSL_get_error(), not the packed codes of the OpenSSL error queue.
const char *ssl_error_string(int error)
{
    switch (error) {
    case SSL_ERROR_NONE: return "SSL Error None";
    case SSL_ERROR_SSL: return "SSL Error SSL";
    case SSL_ERROR_WANT_READ: return "SSL Error Want Read";
    case SSL_ERROR_WANT_WRITE: return "SSL Error Want Write";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL Error Want X509 Lookup";
    case SSL_ERROR_SYSCALL: return "SSL System Error";
    case SSL_ERROR_ZERO_RETURN: return "SSL Error Zero Return";
    case SSL_ERROR_WANT_CONNECT: return "SSL Error Want Connect";
    case SSL_ERROR_WANT_ACCEPT: return "SSL Error Want Accept";
    case SSL_ERROR_WANT_ASYNC: return "SSL Error Want Async";
    case SSL_ERROR_WANT_ASYNC_JOB: return "SSL Error Want Async Job";
    case SSL_ERROR_WANT_CLIENT_HELLO_CB: return "SSL Error Want Client Hello CB";
    default: return "Unknown";
    }
}

const char *task_error_string(int error)
{
    switch (error) {
    case WFT_ERR_URI_PARSE_FAILED: return "URI Parse Failed";
    case WFT_ERR_URI_SCHEME_INVALID: return "URI Scheme Invalid";
    case WFT_ERR_URI_PORT_INVALID: return "URI Port Invalid";
    case WFT_ERR_UPSTREAM_UNAVAILABLE: return "Upstream Unavailable";
    case WFT_ERR_HTTP_BAD_REDIRECT_HEADER: return "Http Bad Redirect Header";
    case WFT_ERR_HTTP_PROXY_CONNECT_FAILED: return "Http Proxy Connect Failed";
    case WFT_ERR_REDIS_ACCESS_DENIED: return "Redis Access Denied";
    case WFT_ERR_REDIS_COMMAND_DISALLOWED: return "Redis Command Disallowed";
    case WFT_ERR_MYSQL_HOST_NOT_ALLOWED: return "MySQL Host Not Allowed";
    case WFT_ERR_MYSQL_ACCESS_DENIED: return "MySQL Access Denied";
    case WFT_ERR_MYSQL_INVALID_CHARACTER_SET: return "MySQL Invalid Character Set";
    case WFT_ERR_MYSQL_COMMAND_DISALLOWED: return "MySQL Command Disallowed";
    case WFT_ERR_MYSQL_QUERY_NOT_SET: return "MySQL Query Not Set";
    case WFT_ERR_MYSQL_SSL_NOT_SUPPORTED: return "MySQL SSL Not Supported";
    default: return "Unknown";
    }
}

} // namespace

// Reads error according to state: a timer cancelled by name carries WFT_STATE_SYS_ERROR with
// ECANCELED and so gets the strerror() text. A later strerror() call may overwrite that text, so
// copy it if it must last. States without a detail code ignore error.
const char *WFGlobal::get_error_string(int state, int error)
{
    switch (state) {
    case WFT_STATE_SUCCESS: return "Success";
    case WFT_STATE_TOREPLY: return "To Reply";
    case WFT_STATE_NOREPLY: return "No Reply";
    case WFT_STATE_SYS_ERROR: return strerror(error);
    case WFT_STATE_SSL_ERROR: return ssl_error_string(error);
    case WFT_STATE_DNS_ERROR: return gai_strerror(error);
    case WFT_STATE_TASK_ERROR: return task_error_string(error);
    case WFT_STATE_ABORTED: return "Aborted";
    case WFT_STATE_UNDEFINED: return "Undefined";
    default: return "Unknown";
    }
}

namespace
{

// Scheme to port text. Texts are never freed (get_default_port hands out
// pointers into them), so a replaced entry keeps its old text alive.
struct PortRegistry
{
    std::mutex mutex;
    std::unordered_map<std::string, const char *> ports;
    // Each string has its own allocation, so growth of the vector leaves earlier c_str() pointers
    // valid; strings stored directly could move, and short ones would take their characters along.
    std::vector<std::unique_ptr<std::string>> texts;

    PortRegistry()
    {
        // clang-format off
        static const char *const defaults[][2] = {
            {"http", "80"}, {"Http", "80"}, {"HTTP", "80"},
            {"https", "443"}, {"Https", "443"}, {"HTTPs", "443"}, {"HTTPS", "443"},
            {"redis", "6379"}, {"rediss", "6379"},
            {"mysql", "3306"},
        };
        // clang-format on
        for (const auto& entry : defaults)
            ports[entry[0]] = entry[1];
    }
};

PortRegistry& port_registry()
{
    static PortRegistry *registry = new PortRegistry;
    return *registry;
}

} // namespace

// Matches the spelling exactly and returns null for an unknown scheme: HTTP is found by default,
// hTTP is not.
const char *WFGlobal::get_default_port(const std::string& scheme)
{
    PortRegistry& registry = port_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.ports.find(scheme);
    return it == registry.ports.end() ? nullptr : it->second;
}

void WFGlobal::register_scheme_port(const std::string& scheme, unsigned short port)
{
    PortRegistry& registry = port_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // After registering http with 8080, lookups of http give 8080, while a pointer to 80 fetched
    // earlier still reads 80 and HTTP keeps its own entry.
    registry.texts.emplace_back(new std::string(std::to_string(port)));
    registry.ports[scheme] = registry.texts.back()->c_str();
}
