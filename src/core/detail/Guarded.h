#pragma once

// The one place where the framework catches what application code throws.
// Every call of application code (handlers, aspects, timer functions, push
// and save callbacks, completion callbacks, and the callbacks of the
// bridges to other servers) goes through run_guarded, so that an exception
// never unwinds into the engine, which would end the process.
//
// The try block costs nothing while nothing is thrown: the catch handlers
// live in the unwind tables, out of the normal path.

#include <exception>
#include <utility>

#include "core/HttpServerTask.h"

namespace morvel
{
namespace detail
{

// What stands for what() when the exception is not a std::exception.
inline constexpr const char kUnknownException[] = "unknown exception";

// Calls f(); true when it returned, false when an exception escaped it,
// after on_failure(what) has run inside the catch handler (what: the
// exception's what(), or kUnknownException). on_failure must not throw.
template <class F, class OnFailure>
bool run_guarded(F&& f, OnFailure&& on_failure) noexcept
{
    try
    {
        std::forward<F>(f)();
        return true;
    }
    catch (const std::exception& e)
    {
        on_failure(e.what());
    }
    catch (...)
    {
        on_failure(kUnknownException);
    }
    return false;
}

// Application code run for the request of task: what escapes f fails the
// request (HttpServerTask::application_failed); where names the kind of
// code in the diagnostic ("handler", "timer function", ...).
template <class F>
bool run_for_request(HttpServerTask* task, const char* where, F&& f) noexcept
{
    return run_guarded(std::forward<F>(f),
                       [task, where](const char* what) { task->application_failed(where, what); });
}

}  // namespace detail
}  // namespace morvel
