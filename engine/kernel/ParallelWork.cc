/*
 * Runs several series side by side and lets the parent series go on when the last of them ends.
 * dispatch() starts the first task of each series, series_done() counts the endings, and done()
 * calls the callback, frees everything and returns the parent's next task.
 */
#include "workflow/Workflow.h"

#include "kernel/detail/TaskDispatcher.h"

ParallelWork::ParallelWork(parallel_callback_t callback) : callback_(std::move(callback))
{
}

ParallelWork::ParallelWork(SeriesWork *const all_series[], size_t n, parallel_callback_t callback) :
    callback_(std::move(callback))
{
    series_.reserve(n);
    for (size_t i = 0; i < n; i++)
        add_series(all_series[i]);
}

ParallelWork::~ParallelWork()
{
    for (SeriesWork *series : series_)
        delete series;
}

void ParallelWork::start()
{
    Workflow::start_series_work(this, nullptr);
}

void ParallelWork::dismiss()
{
    if (SeriesWork *series = series_of(this))
        series->dismiss();
    else
        delete this;
}

// Takes ownership: the destructor deletes the series. Null is skipped, so later series move down
// one index.
void ParallelWork::add_series(SeriesWork *series)
{
    if (!series)
        return;
    series->parallel_ = this;
    series_.push_back(series);
}

SeriesWork *ParallelWork::series_at(size_t index)
{
    return index < series_.size() ? series_[index] : nullptr;
}

const SeriesWork *ParallelWork::series_at(size_t index) const
{
    return index < series_.size() ? series_[index] : nullptr;
}

void ParallelWork::dispatch()
{
    // One extra count held while starting, so that series ending at once
    // cannot finish (and free) this object inside the loop.
    size_t n = series_.size();
    nleft_.store(n + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
        if (SubTask *first = series_[i]->pop())
            kernel_detail::TaskDispatcher::dispatch(first);
    }
    // With 3 series the count starts at 4. If all end inside the loop it is 1 here and this thread
    // finishes; otherwise the last series_done() does.
    if (nleft_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        subtask_done();
}

SubTask *ParallelWork::series_done()
{
    if (nleft_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        return done();
    return nullptr;
}

SubTask *ParallelWork::done()
{
    // Read before the delete, since the parent series is still needed afterwards.
    SeriesWork *series = series_of(this);
    if (callback_)
        callback_(this);
    delete this;
    return series->pop();
}
