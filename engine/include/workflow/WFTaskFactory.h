#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "workflow/Executor.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTask.h"

namespace protocol
{
class HttpRequest;
class HttpResponse;
} // namespace protocol

template<class REQ, class RESP>
class WFNetworkTask;
using WFHttpTask = WFNetworkTask<protocol::HttpRequest, protocol::HttpResponse>;
using http_callback_t = std::function<void(WFHttpTask *)>;
// See WFHttpTask.h: the response's head, before its body; the request's
// body piece by piece.
using http_head_callback_t = std::function<int(WFHttpTask *)>;
class HttpBodySource;

// Redis client task (engine/client; WFRedisTask.h).
namespace protocol
{
class RedisRequest;
class RedisResponse;
} // namespace protocol
using WFRedisTask = WFNetworkTask<protocol::RedisRequest, protocol::RedisResponse>;
using redis_callback_t = std::function<void(WFRedisTask *)>;

// HTTP client task (engine/client): the URL form's parsed twin.
class ParsedURI;

// MySQL client task (engine/client; WFMySQLTask.h describes it).
namespace protocol
{
class MySQLRequest;
class MySQLResponse;
} // namespace protocol
using WFMySQLTask = WFNetworkTask<protocol::MySQLRequest, protocol::MySQLResponse>;
using mysql_callback_t = std::function<void(WFMySQLTask *)>;

// Creates the engine's tasks. Factories never return null and never fail:
// bad arguments show up as an error state in the task's callback. A created
// task belongs to the caller until it is started or pushed into a series.
class WFTaskFactory
{
public:
    // --- Go tasks -------------------------------------------------------
    // func(args...) on a compute thread, through the queue of that name.
    // Arguments are bound like std::bind: copied (moved from rvalues); pass
    // std::ref for a reference. A null function pointer or empty
    // std::function gives SYS_ERROR/EINVAL.
    template<class FUNC, class... ARGS>
    static WFGoTask *create_go_task(const std::string& queue_name, FUNC&& func, ARGS&&...args)
    {
        return create_go_task(WFGlobal::get_exec_queue(queue_name),
                              WFGlobal::get_compute_executor(), std::forward<FUNC>(func),
                              std::forward<ARGS>(args)...);
    }

    template<class FUNC, class... ARGS>
    static WFGoTask *create_go_task(ExecQueue *queue, Executor *executor, FUNC&& func,
                                    ARGS&&...args)
    {
        bool null = is_null_callable(func);
        return new_go_task(queue, executor,
                           null ? std::function<void()>()
                                : std::function<void()>(std::bind(std::forward<FUNC>(func),
                                                                  std::forward<ARGS>(args)...)),
                           false, 0, 0);
    }

    // As create_go_task, but the task finishes with SYS_ERROR/ETIMEDOUT if
    // func has not returned within seconds + nanoseconds of the dispatch
    // (func still runs to its end on its compute thread; it must not use
    // the task).
    template<class FUNC, class... ARGS>
    static WFGoTask *create_timedgo_task(time_t seconds, long nanoseconds,
                                         const std::string& queue_name, FUNC&& func, ARGS&&...args)
    {
        bool null = is_null_callable(func);
        return new_go_task(WFGlobal::get_exec_queue(queue_name), WFGlobal::get_compute_executor(),
                           null ? std::function<void()>()
                                : std::function<void()>(std::bind(std::forward<FUNC>(func),
                                                                  std::forward<ARGS>(args)...)),
                           true, seconds, nanoseconds);
    }

    // --- Timers ---------------------------------------------------------
    // seconds + nanoseconds from dispatch; nanoseconds outside [0, 10^9)
    // are normalised, a negative total counts as 0. Even a zero delay
    // finishes asynchronously, on an event loop.
    static WFTimerTask *create_timer_task(time_t seconds, long nanoseconds,
                                          timer_callback_t callback);
    // microseconds / 10^6 seconds plus (microseconds % 10^6) * 1000 ns.
    static WFTimerTask *create_timer_task(unsigned int microseconds, timer_callback_t callback);
    // A zero-delay timer.
    static WFTimerTask *create_timer_task(timer_callback_t callback);

    // A named timer can be cancelled while pending, after its dispatch:
    // it then finishes at once with SYS_ERROR/ECANCELED.
    static WFTimerTask *create_timer_task(const std::string& timer_name, time_t seconds,
                                          long nanoseconds, timer_callback_t callback);
    // Cancels every pending timer of that name (or at most max, oldest
    // first); returns how many. Any thread.
    static int cancel_by_name(const std::string& timer_name);
    static int cancel_by_name(const std::string& timer_name, size_t max);

    // --- Conditionals ---------------------------------------------------
    // task is owned by the conditional. A named conditional is registered
    // under its name at creation, for signal_by_name.
    static WFConditional *create_conditional(SubTask *task);
    static WFConditional *create_conditional(SubTask *task, void **msgbuf);
    static WFConditional *create_conditional(const std::string& cond_name, SubTask *task);
    static WFConditional *create_conditional(const std::string& cond_name, SubTask *task,
                                             void **msgbuf);

    // Signals every conditional registered under the name (at most max,
    // oldest first) with msg and unregisters them; returns how many. A
    // signal to a name with nothing registered is lost (0). Any thread.
    static int signal_by_name(const std::string& cond_name);
    static int signal_by_name(const std::string& cond_name, void *msg);
    static int signal_by_name(const std::string& cond_name, void *msg, size_t max);

    // The same, one message each: msg[i] for the i-th conditional signalled.
    template<typename T>
    static int signal_by_name(const std::string& cond_name, T *const msg[], size_t max)
    {
        return signal_each(cond_name, reinterpret_cast<void *const *>(msg), max);
    }

    // --- File I/O -------------------------------------------------------
    // One pread/pwrite of count bytes at offset (see WFFileTask for where
    // it runs: a read of cached bytes ends at dispatch). The path forms
    // open the file at dispatch (reads O_RDONLY; writes O_WRONLY|O_CREAT,
    // mode 0644, neither truncating nor appending) and close it before the
    // callback, where get_args()->fd is -1.
    static WFFileIOTask *create_pread_task(int fd, void *buf, size_t count, off_t offset,
                                           fio_callback_t callback);
    static WFFileIOTask *create_pwrite_task(int fd, const void *buf, size_t count, off_t offset,
                                            fio_callback_t callback);
    static WFFileIOTask *create_pread_task(const std::string& path, void *buf, size_t count,
                                           off_t offset, fio_callback_t callback);
    static WFFileIOTask *create_pwrite_task(const std::string& path, const void *buf, size_t count,
                                            off_t offset, fio_callback_t callback);

    // The file's whole content becomes count bytes of buf, at once for
    // every reader: the bytes go to a new file in path's directory (a
    // unique hidden name, created O_EXCL with mode 0644, or the mode of
    // the file being replaced), which is renamed over path once all are
    // written. Concurrent replacements of one path leave one whole content,
    // the last renamed. A symbolic link at path is replaced, not written
    // through. As for every pwrite task, a count below the one asked (a
    // full disk, a file size limit) is SUCCESS with that count, for the
    // caller to judge; path is then left as it was. Whatever fails, the
    // temporary file is removed. Arguments are checked first (a null buf
    // with a count: EFAULT; an empty path: ENOENT), so a failing task
    // creates no file. Closed before the callback (get_args()->fd is -1).
    static WFFileIOTask *create_replace_task(const std::string& path, const void *buf, size_t count,
                                             fio_callback_t callback);

    // Opens path read-only (O_RDONLY|O_CLOEXEC) and reads its status. On
    // SUCCESS get_args()->fd (also get_retval()) is open and belongs to the
    // callback, which closes it or hands it on (a reply's file region);
    // without a callback the engine closes it. On failure fd is -1. Whatever
    // opens read-only succeeds, a directory too: the caller checks
    // get_args()->st (S_ISREG) before taking it for a file. Opened at
    // dispatch, a regular file or directory keeps O_NONBLOCK, which Linux
    // ignores for them (reads, sendfile, mmap).
    static WFFileOpenTask *create_open_task(const std::string& path, fopen_callback_t callback);

    // --- Others ---------------------------------------------------------
    static WFEmptyTask *create_empty_task();

    // The HTTP client task; defined by the engine's client part.
    static WFHttpTask *create_http_task(const std::string& url, int redirect_max, int retry_max,
                                        http_callback_t callback);
    // HTTP client task (engine/client): the same for a URL already parsed
    // (copied into the task; a failed parse ends it with TASK_ERROR 1001).
    static WFHttpTask *create_http_task(const ParsedURI& uri, int redirect_max, int retry_max,
                                        http_callback_t callback);
    // With a head callback (WFHttpTask.h, "The response's head"; may be
    // empty) and a source of the request's body (WFHttpTask.h, "A request
    // body from a source"; may be null).
    static WFHttpTask *create_http_task(const ParsedURI& uri, int redirect_max, int retry_max,
                                        http_callback_t callback,
                                        http_head_callback_t head_callback,
                                        HttpBodySource *body_source = nullptr);

    // The MySQL client task; defined by the engine's client part. Include
    // WFMySQLTask.h to use it.
    static WFMySQLTask *create_mysql_task(const std::string& url, int retry_max,
                                          mysql_callback_t callback);
    static WFMySQLTask *create_mysql_task(const ParsedURI& uri, int retry_max,
                                          mysql_callback_t callback);
    // The Redis client task (WFRedisTask.h): url is
    // redis[s]://[[user]:password@]host[:port][/dbnum]; the command is set
    // on get_req() before the task starts.
    static WFRedisTask *create_redis_task(const std::string& url, int retry_max,
                                          redis_callback_t callback);
    static WFRedisTask *create_redis_task(const ParsedURI& uri, int retry_max,
                                          redis_callback_t callback);

private:
    static WFGoTask *new_go_task(ExecQueue *queue, Executor *executor, std::function<void()>&& go,
                                 bool timed, time_t seconds, long nanoseconds);
    static int signal_each(const std::string& cond_name, void *const msg[], size_t max);

    template<class F>
    struct is_function_object : std::false_type
    {
    };
    template<class R, class... A>
    struct is_function_object<std::function<R(A...)>> : std::true_type
    {
    };

    template<class F>
    static bool is_null_callable(const F& f)
    {
        using D = std::decay_t<F>;
        if constexpr (std::is_function_v<F>)
            return false;
        else if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>)
            return f == nullptr;
        else if constexpr (is_function_object<D>::value)
            return !f;
        else
            return false;
    }
};
