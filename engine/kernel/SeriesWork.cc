#include "workflow/Workflow.h"

#include "kernel/detail/TaskDispatcher.h"

SeriesWork::SeriesWork(SubTask *first, series_callback_t callback) :
    SeriesWork(first, nullptr, std::move(callback))
{
}

SeriesWork::SeriesWork(SubTask *first, SubTask *last, series_callback_t callback) :
    queue_(inline_),
    capacity_(INLINE_CAPACITY),
    callback_(std::move(callback))
{
    // Nobody else can see the series yet: no lock.
    if (first) {
        first->set_pointer(this);
        queue_[0] = first;
        count_ = 1;
    }
    if (last) {
        last->set_pointer(this);
        last_.store(last, std::memory_order_relaxed);
    }
}

SeriesWork::~SeriesWork()
{
    // Tasks never run (dismissed series, unstarted parallel work) belong to
    // the series until here.
    while (count_) {
        SubTask *task = queue_[head_];
        head_ = (head_ + 1) & (capacity_ - 1);
        count_--;
        delete task;
    }
    delete last_.load(std::memory_order_relaxed);
    if (queue_ != inline_)
        delete[] queue_;
}

void SeriesWork::start()
{
    if (SubTask *first = pop())
        kernel_detail::TaskDispatcher::dispatch(first);
}

void SeriesWork::dismiss()
{
    delete this;
}

void SeriesWork::grow_locked()
{
    size_t capacity = capacity_ * 2;
    SubTask **queue = new SubTask *[capacity];
    for (size_t i = 0; i < count_; i++)
        queue[i] = queue_[(head_ + i) & (capacity_ - 1)];
    if (queue_ != inline_)
        delete[] queue_;
    queue_ = queue;
    capacity_ = capacity;
    head_ = 0;
}

void SeriesWork::push_back(SubTask *task)
{
    if (!task)
        return;
    task->set_pointer(this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == capacity_)
        grow_locked();
    queue_[(head_ + count_) & (capacity_ - 1)] = task;
    count_++;
}

void SeriesWork::push_front(SubTask *task)
{
    if (!task)
        return;
    task->set_pointer(this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == capacity_)
        grow_locked();
    head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
    queue_[head_] = task;
    count_++;
}

SubTask *SeriesWork::get_last_task() const
{
    return last_.load(std::memory_order_acquire);
}

void SeriesWork::set_last_task(SubTask *last)
{
    if (last)
        last->set_pointer(this);
    std::lock_guard<std::mutex> lock(mutex_);
    last_.store(last, std::memory_order_release);
}

SubTask *SeriesWork::take_locked()
{
    if (count_) {
        SubTask *task = queue_[head_];
        head_ = (head_ + 1) & (capacity_ - 1);
        count_--;
        return task;
    }
    SubTask *task = last_.load(std::memory_order_relaxed);
    last_.store(nullptr, std::memory_order_release);
    return task;
}

SubTask *SeriesWork::pop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        SubTask *task = take_locked();
        if (!task)
            break;
        if (!is_canceled())
            return task;
        // Cancelled: what has not run is dropped, without callbacks. The
        // lock is released while a task's destructor runs (it may take
        // locks of its own, e.g. a conditional's registry).
        lock.unlock();
        delete task;
        lock.lock();
    }
    finished_.store(true, std::memory_order_release);
    lock.unlock();
    return finish();
}

SubTask *SeriesWork::finish()
{
    // Only the series callback may push once the series has run out: without
    // one there is nothing to look for.
    if (callback_) {
        callback_(this);

        // Tasks pushed by the series callback still run.
        std::unique_lock<std::mutex> lock(mutex_);
        if (count_ || last_.load(std::memory_order_relaxed)) {
            if (!is_canceled()) {
                finished_.store(false, std::memory_order_release);
                return take_locked();
            }
            while (SubTask *task = take_locked()) {
                lock.unlock();
                delete task;
                lock.lock();
            }
        }
    }

    if (ParallelWork *parallel = parallel_)
        return parallel->series_done();
    delete this;
    return nullptr;
}
