/*
 * Checks that a parallel work runs its series, calls back once they have all ended, and then lets
 * the series around it go on. A parallel work is itself a task, so the tests start it as the first
 * task of a series, queue it between other tasks, or nest it in a series of another parallel work.
 * Counters that several series add to are atomic, while values written by a single callback are
 * plain and read after the WaitGroup.
 */
#include "workflow/Workflow.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "workflow/WFTaskFactory.h"

TEST(ParallelWork, CallbackRunsOnceEverySeriesHasEnded)
{
    constexpr int N = 8;
    std::atomic<int> ended{0};
    std::vector<int> contexts(N);
    int seen_after = -1;
    size_t seen_size = 0;
    std::vector<void *> seen_contexts;
    WFFacilities::WaitGroup wg(1);

    bool linked = true;
    // The series still exist in this callback, so their contexts and links are read here and
    // compared after the wait.
    ParallelWork *pwork = Workflow::create_parallel_work([&](const ParallelWork *p) {
        seen_after = ended.load();
        seen_size = p->size();
        for (size_t i = 0; i < p->size(); i++) {
            seen_contexts.push_back(p->series_at(i)->get_context());
            linked = linked && p->series_at(i)->get_in_parallel() == p;
        }
    });
    // The timers fall from 8 ms for i = 0 to 1 ms for i = 7, so series added later tend to end
    // earlier.
    for (int i = 0; i < N; i++) {
        // Different lengths, so that the series end in varying order.
        SeriesWork *series = Workflow::create_series_work(
            WFTaskFactory::create_timer_task(0, (N - i) * 1000000L, nullptr),
            [&](const SeriesWork *) { ended++; });
        if (i % 2)
            series->push_back(WFTaskFactory::create_go_task("parallel", [] {}));
        // Context i points at element i, which shows that series_at keeps the order of add_series,
        // whatever order the series end in.
        series->set_context(&contexts[i]);
        pwork->add_series(series);
    }
    Workflow::start_series_work(pwork, [&](const SeriesWork *) { wg.done(); });

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(seen_after, N);
    EXPECT_TRUE(linked);
    EXPECT_EQ(seen_size, static_cast<size_t>(N));
    ASSERT_EQ(seen_contexts.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; i++)
        EXPECT_EQ(seen_contexts[i], &contexts[i]);
}

TEST(ParallelWork, EmptyAndInstantSeriesFinishAndSeriesContinues)
{
    WFFacilities::WaitGroup wg(1);
    std::vector<int> order;

    SeriesWork *empty[2] = {
        Workflow::create_series_work(nullptr, nullptr),
        Workflow::create_series_work(nullptr, nullptr),
    };
    // Has no series at all, so nothing would ever report an end to it; it must finish by itself
    // for the tasks behind it to run.
    ParallelWork *none = Workflow::create_parallel_work(nullptr);
    ParallelWork *instant =
        Workflow::create_parallel_work(empty, 2, [&](const ParallelWork *) { order.push_back(2); });

    // The work in front records nothing. The 1 comes from the task behind it, 2 from the callback
    // of the work with two empty series, 3 from the task after that and 4 from the series
    // callback.
    SeriesWork *series = Workflow::create_series_work(none, [&](const SeriesWork *) {
        order.push_back(4);
        wg.done();
    });
    series->push_back(new InlineTask([&](InlineTask *) { order.push_back(1); }));
    series->push_back(instant);
    series->push_back(new InlineTask([&](InlineTask *) { order.push_back(3); }));
    series->start();

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ParallelWork, NestedParallelWorksFinishInsideOut)
{
    WFFacilities::WaitGroup wg(1);
    std::atomic<int> leaves{0};
    std::atomic<int> inner_done{0};
    int leaves_at_outer = 0, inner_at_outer = 0;

    ParallelWork *outer = Workflow::create_parallel_work([&](const ParallelWork *) {
        leaves_at_outer = leaves.load();
        inner_at_outer = inner_done.load();
    });
    for (int i = 0; i < 3; i++) {
        ParallelWork *inner =
            Workflow::create_parallel_work([&](const ParallelWork *) { inner_done++; });
        for (int j = 0; j < 4; j++) {
            inner->add_series(Workflow::create_series_work(
                WFTaskFactory::create_go_task("nested", [&] { leaves++; }), nullptr));
        }
        // Each inner work is the only task of its series, which therefore ends after its four
        // leaves. The outer callback must see 3 * 4 = 12 leaves and 3 inner callbacks.
        outer->add_series(Workflow::create_series_work(inner, nullptr));
    }
    Workflow::start_series_work(outer, [&](const SeriesWork *) { wg.done(); });

    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(leaves_at_outer, 12);
    EXPECT_EQ(inner_at_outer, 3);
}

TEST(ParallelWork, DismissFreesEverySeries)
{
    bool a = false, b = false;
    ParallelWork *pwork = Workflow::create_parallel_work(nullptr);
    pwork->add_series(Workflow::create_series_work(new InlineTask(nullptr, &a), nullptr));
    pwork->add_series(Workflow::create_series_work(new InlineTask(nullptr, &b), nullptr));
    // One past the last index, for which series_at returns null.
    EXPECT_EQ(pwork->series_at(2), nullptr);
    pwork->dismiss();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

TEST(ParallelWork, StartParallelWorkRunsGivenSeries)
{
    std::atomic<int> ran{0};
    WFFacilities::WaitGroup wg(1);
    SeriesWork *all[3];
    for (auto& series : all) {
        series = Workflow::create_series_work(
            WFTaskFactory::create_go_task("start-parallel", [&] { ran++; }), nullptr);
    }
    // No outer series is given, so the work's own callback signals the end; all three tasks have
    // run by then.
    Workflow::start_parallel_work(all, 3, [&](const ParallelWork *p) {
        EXPECT_EQ(p->size(), 3u);
        wg.done();
    });
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(ran.load(), 3);
}
