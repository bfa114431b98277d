/*
 * Creates series and parallel works on the heap, and the start functions launch them straight
 * away.
 */
#include "workflow/Workflow.h"

SeriesWork *Workflow::create_series_work(SubTask *first, series_callback_t callback)
{
    return new SeriesWork(first, std::move(callback));
}

SeriesWork *Workflow::create_series_work(SubTask *first, SubTask *last, series_callback_t callback)
{
    SeriesWork *series = new SeriesWork(first, std::move(callback));
    // A null last is accepted. A non-null one is kept apart from the queue and runs once the queue
    // is empty, even after tasks pushed later.
    series->set_last_task(last);
    return series;
}

void Workflow::start_series_work(SubTask *first, series_callback_t callback)
{
    create_series_work(first, std::move(callback))->start();
}

void Workflow::start_series_work(SubTask *first, SubTask *last, series_callback_t callback)
{
    // Nothing touches the series after start(), as it may have run to its end and deleted itself
    // by then.
    create_series_work(first, last, std::move(callback))->start();
}

ParallelWork *Workflow::create_parallel_work(parallel_callback_t callback)
{
    return new ParallelWork(std::move(callback));
}

ParallelWork *Workflow::create_parallel_work(SeriesWork *const all_series[], size_t n,
                                             parallel_callback_t callback)
{
    return new ParallelWork(all_series, n, std::move(callback));
}

void Workflow::start_parallel_work(SeriesWork *const all_series[], size_t n,
                                   parallel_callback_t callback)
{
    create_parallel_work(all_series, n, std::move(callback))->start();
}
