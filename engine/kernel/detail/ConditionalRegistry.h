#pragma once

#include <stddef.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "workflow/WFTask.h"

class SeriesWork;

namespace kernel_detail
{

class Conditional;

// A series whose waits someone outside it may cut short: a server task's
// stream, whose connection ends it when the peer leaves or the server
// stops. Made by ConditionalRegistry::watch, freed by its owner (see
// there); the fields are the registry's, under its mutex.
struct SeriesWatch
{
    SeriesWork *series;             // null once detached
    Conditional *waiting = nullptr; // the series' conditional that waits
    bool released = false;
};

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

    // Series watches. watch() starts one for series (any thread; at most
    // one per series). release() finishes the conditional that waits in
    // the series, with a null message, and lets every later one of that
    // series pass straight through; again or after detach() it does
    // nothing. detach() ends the watch before the series ends (after it
    // nothing refers to the series); the owner deletes the watch once no
    // release() can still come. Any thread.
    SeriesWatch *watch(SeriesWork *series);
    void release(SeriesWatch *watch);
    void detach(SeriesWatch *watch);
    // The watch of series, or null; under the mutex.
    SeriesWatch *watch_of_locked(SeriesWork *series) const;

private:
    struct List
    {
        Conditional *head = nullptr;
        Conditional *tail = nullptr;
    };

    std::unordered_map<std::string, List> names_;
    Conditional *waiting_ = nullptr;
    std::unordered_map<SeriesWork *, SeriesWatch *> watched_;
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
    SeriesWatch *watch_ = nullptr; // the watch of its series, while waiting
    Conditional *name_prev_ = nullptr;
    Conditional *name_next_ = nullptr;
    Conditional *wait_prev_ = nullptr;
    Conditional *wait_next_ = nullptr;

    friend class ConditionalRegistry;
};

} // namespace kernel_detail
