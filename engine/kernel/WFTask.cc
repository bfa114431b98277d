/*
 * Completes simple tasks: done() runs the callback if there is one, deletes the task and returns
 * what the series has next.
 */
#include "workflow/WFTask.h"

void WFGenericTask::dismiss()
{
    if (SeriesWork *series = series_of(this))
        series->dismiss();
    else
        delete this;
}

SubTask *WFGenericTask::done()
{
    SeriesWork *series = series_of(this);
    delete this;
    return series->pop();
}

void WFEmptyTask::dispatch()
{
    state = WFT_STATE_SUCCESS;
    subtask_done();
}

SubTask *WFTimerTask::done()
{
    // Fetched first, since the task is gone when pop() needs it.
    SeriesWork *series = series_of(this);
    if (callback)
        callback(this);
    delete this;
    return series->pop();
}

SubTask *WFGoTask::done()
{
    SeriesWork *series = series_of(this);
    if (callback)
        callback(this);
    delete this;
    return series->pop();
}
