#pragma once

#include <stddef.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "workflow/WFTask.h"

namespace kernel_detail
{

class Conditional;

// All conditionals' shared state: one mutex guards every conditional's
// flags, the lists of named ones (oldest first) and the list of those that
// wait (dispatched, not yet signalled), which are aborted at process exit.
class ConditionalRegistry
{
public:
    static ConditionalRegistry& instance();

    // Process exit: every waiting conditional finishes ABORTED (on this
    // thread) and later dispatches finish ABORTED at once.
    static void abort_all();

    std::mutex mutex;
    bool closed = false;

    void link_name_locked(Conditional *cond);
    void unlink_name_locked(Conditional *cond);
    Conditional *first_locked(const std::string& name);

    void link_waiting_locked(Conditional *cond);
    void unlink_waiting_locked(Conditional *cond);

private:
    struct List
    {
        Conditional *head = nullptr;
        Conditional *tail = nullptr;
    };

    std::unordered_map<std::string, List> names_;
    Conditional *waiting_ = nullptr;
};

// The engine's conditional.
class Conditional : public WFConditional
{
public:
    Conditional(SubTask *task, void **msgbuf);
    Conditional(const std::string& name, SubTask *task, void **msgbuf);
    ~Conditional() override;

    void signal(void *msg) override;

    // Signals up to max conditionals of the name, with msgs[i] (or msg when
    // msgs is null); returns the count.
    static int signal_by_name(const std::string& name, void *msg, void *const msgs[], size_t max);

protected:
    void dispatch() override;

private:
    SubTask *done() override;

    // Under the registry mutex: marks signalled, stores msg, unlists;
    // returns true if the conditional was waiting (caller then finishes it,
    // off the lock).
    bool signal_locked(ConditionalRegistry& registry, void *msg);
    void finish();

    SubTask *task_;
    void **msgbuf_;
    std::string name_;
    bool named_ = false;
    // Under the registry mutex:
    bool listed_ = false;  // in its name's list
    bool waiting_ = false; // in the waiting list
    bool signaled_ = false;
    bool aborted_ = false;
    Conditional *name_prev_ = nullptr;
    Conditional *name_next_ = nullptr;
    Conditional *wait_prev_ = nullptr;
    Conditional *wait_next_ = nullptr;

    friend class ConditionalRegistry;
};

} // namespace kernel_detail
