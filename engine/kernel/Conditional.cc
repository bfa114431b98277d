#include "kernel/detail/ConditionalRegistry.h"

#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

ConditionalRegistry& ConditionalRegistry::instance()
{
    // The runtime aborts waiting conditionals at process exit.
    static ConditionalRegistry *registry = [] {
        // Creates the object whose destructor shuts the engine down. The registry itself is never
        // deleted, so conditionals destroyed late in process exit still find its mutex.
        Runtime::ensure();
        return new ConditionalRegistry;
    }();
    return *registry;
}

// Appends at the tail, so that signal_by_name(), which walks from the head, reaches the oldest
// first. The caller holds the mutex.
void ConditionalRegistry::link_name_locked(Conditional *cond)
{
    List& list = names_[cond->name_];
    cond->name_prev_ = list.tail;
    cond->name_next_ = nullptr;
    if (list.tail)
        list.tail->name_next_ = cond;
    else
        list.head = cond;
    list.tail = cond;
    cond->listed_ = true;
}

void ConditionalRegistry::unlink_name_locked(Conditional *cond)
{
    // Signalling unlinks the conditional and the destructor tries again, so a second call must do
    // nothing. A listed conditional also guarantees that the find() below succeeds.
    if (!cond->listed_)
        return;
    auto it = names_.find(cond->name_);
    List& list = it->second;
    if (cond->name_prev_)
        cond->name_prev_->name_next_ = cond->name_next_;
    else
        list.head = cond->name_next_;
    if (cond->name_next_)
        cond->name_next_->name_prev_ = cond->name_prev_;
    else
        list.tail = cond->name_prev_;
    cond->listed_ = false;
    if (!list.head)
        names_.erase(it);
}

Conditional *ConditionalRegistry::first_locked(const std::string& name)
{
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second.head;
}

void ConditionalRegistry::link_waiting_locked(Conditional *cond)
{
    cond->wait_prev_ = nullptr;
    cond->wait_next_ = waiting_;
    if (waiting_)
        waiting_->wait_prev_ = cond;
    waiting_ = cond;
    cond->waiting_ = true;
}

void ConditionalRegistry::unlink_waiting_locked(Conditional *cond)
{
    if (!cond->waiting_)
        return;
    if (cond->wait_prev_)
        cond->wait_prev_->wait_next_ = cond->wait_next_;
    else
        waiting_ = cond->wait_next_;
    if (cond->wait_next_)
        cond->wait_next_->wait_prev_ = cond->wait_prev_;
    cond->waiting_ = false;
}

SeriesWatch *ConditionalRegistry::watch(SeriesWork *series)
{
    auto *watch = new SeriesWatch{series};
    std::lock_guard<std::mutex> lock(mutex);
    watched_[series] = watch;
    return watch;
}

SeriesWatch *ConditionalRegistry::watch_of_locked(SeriesWork *series) const
{
    if (watched_.empty())
        return nullptr;
    auto it = watched_.find(series);
    return it == watched_.end() ? nullptr : it->second;
}

void ConditionalRegistry::release(SeriesWatch *watch)
{
    Conditional *wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!watch->series || watch->released)
            return;
        watch->released = true;
        if (Conditional *cond = watch->waiting) {
            if (cond->signal_locked(*this, nullptr))
                wake = cond;
        }
    }
    if (wake)
        wake->finish();
}

void ConditionalRegistry::detach(SeriesWatch *watch)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!watch->series)
        return;
    auto it = watched_.find(watch->series);
    if (it != watched_.end() && it->second == watch)
        watched_.erase(it);
    watch->series = nullptr;
}

void ConditionalRegistry::abort_all()
{
    ConditionalRegistry& registry = instance();
    Conditional *aborted = nullptr; // chained through wait_next_
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.closed = true;
        while (Conditional *cond = registry.waiting_) {
            registry.unlink_waiting_locked(cond);
            registry.unlink_name_locked(cond);
            if (cond->watch_) {
                cond->watch_->waiting = nullptr;
                cond->watch_ = nullptr;
            }
            cond->signaled_ = true;
            cond->aborted_ = true;
            cond->wait_next_ = aborted;
            aborted = cond;
        }
    }
    while (aborted) {
        Conditional *cond = aborted;
        aborted = cond->wait_next_;
        cond->finish();
    }
}

Conditional::Conditional(SubTask *task, void **msgbuf) :
    task_(task),
    msgbuf_(msgbuf ? msgbuf : &user_data)
{
}

Conditional::Conditional(const std::string& name, SubTask *task, void **msgbuf) :
    task_(task),
    msgbuf_(msgbuf ? msgbuf : &user_data),
    name_(name),
    named_(true)
{
    ConditionalRegistry& registry = ConditionalRegistry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.link_name_locked(this);
}

Conditional::~Conditional()
{
    if (named_) {
        ConditionalRegistry& registry = ConditionalRegistry::instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.unlink_name_locked(this);
    }
    // Still owned when never dispatched (dismissed, series cancelled) or
    // aborted.
    delete task_;
}

bool Conditional::signal_locked(ConditionalRegistry& registry, void *msg)
{
    if (signaled_)
        return false;
    signaled_ = true;
    *msgbuf_ = msg;
    registry.unlink_name_locked(this);
    if (!waiting_)
        return false;
    registry.unlink_waiting_locked(this);
    if (watch_) {
        watch_->waiting = nullptr;
        watch_ = nullptr;
    }
    return true;
}

void Conditional::signal(void *msg)
{
    ConditionalRegistry& registry = ConditionalRegistry::instance();
    bool wake;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        wake = signal_locked(registry, msg);
    }
    if (wake)
        finish();
}

// Returns how many conditionals were signalled, including those not yet dispatched. With msgs
// given, the oldest gets msgs[0], the next msgs[1]; otherwise each gets msg. With three listed and
// max 2, the newest stays listed and the result is 2.
int Conditional::signal_by_name(const std::string& name, void *msg, void *const msgs[], size_t max)
{
    ConditionalRegistry& registry = ConditionalRegistry::instance();
    Conditional *woken = nullptr; // chained through wait_next_, oldest last
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        Conditional *cond = registry.first_locked(name);
        while (cond && static_cast<size_t>(count) < max) {
            Conditional *next = cond->name_next_;
            void *m = msgs ? msgs[count] : msg;
            if (cond->signal_locked(registry, m)) {
                cond->wait_next_ = woken;
                woken = cond;
            }
            count++;
            cond = next;
        }
    }
    // Oldest first.
    Conditional *ordered = nullptr;
    while (woken) {
        Conditional *cond = woken;
        woken = cond->wait_next_;
        cond->wait_next_ = ordered;
        ordered = cond;
    }
    while (ordered) {
        Conditional *cond = ordered;
        ordered = cond->wait_next_;
        cond->finish();
    }
    return count;
}

void Conditional::dispatch()
{
    ConditionalRegistry& registry = ConditionalRegistry::instance();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!signaled_) {
            SeriesWatch *watch = registry.watch_of_locked(series_of(this));
            if (watch && watch->released) {
                // Its series has been cut short: no signal is coming.
                signaled_ = true;
                *msgbuf_ = nullptr;
                registry.unlink_name_locked(this);
            } else if (!registry.closed) {
                registry.link_waiting_locked(this);
                if (watch) {
                    watch->waiting = this;
                    watch_ = watch;
                }
                return;
            } else {
                signaled_ = true;
                aborted_ = true;
                registry.unlink_name_locked(this);
            }
        }
    }
    finish();
}

void Conditional::finish()
{
    state = aborted_ ? WFT_STATE_ABORTED : WFT_STATE_SUCCESS;
    subtask_done();
}

SubTask *Conditional::done()
{
    SeriesWork *series = series_of(this);
    // Clearing task_ hands ownership to the series, so the destructor does not delete it. When
    // aborted, task_ is deleted with this object and the series goes on with its next task.
    if (!aborted_ && task_) {
        series->push_front(task_);
        task_ = nullptr;
    }
    delete this;
    return series->pop();
}

} // namespace kernel_detail
