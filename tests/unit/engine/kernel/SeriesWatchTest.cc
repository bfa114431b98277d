#include "kernel/detail/ConditionalRegistry.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "workflow/WFTaskFactory.h"

using kernel_detail::ConditionalRegistry;
using kernel_detail::SeriesWatch;

namespace
{

// A series that waits on conditionals named name, count times in a row;
// each records the message it was released with. The series is watched
// from its first task on.
struct Stream
{
    std::string name;
    int cycles;
    std::atomic<int> ran{0};
    std::atomic<int> null_messages{0};
    SeriesWatch *watch = nullptr;
    WFFacilities::WaitGroup ended{1};
    WFFacilities::WaitGroup watched{1};

    Stream(std::string n, int c) : name(std::move(n)), cycles(c) {}

    void start()
    {
        auto *first = new InlineTask([this](InlineTask *t) {
            watch = ConditionalRegistry::instance().watch(series_of(t));
            series_of(t)->push_back(cycle());
            watched.done();
        });
        Workflow::start_series_work(first, [this](const SeriesWork *) {
            ConditionalRegistry::instance().detach(watch);
            ended.done();
        });
    }

    WFConditional *cycle()
    {
        auto *task = new InlineTask([this](InlineTask *t) {
            if (!t->user_data)
                ++null_messages;
            if (++ran < cycles)
                series_of(t)->push_back(cycle());
        });
        WFConditional *cond = WFTaskFactory::create_conditional(name, task, &task->user_data);
        // user_data stays null unless a signal carries a message.
        task->user_data = nullptr;
        return cond;
    }
};

} // namespace

TEST(SeriesWatchTest, ReleaseEndsTheWaitAndEveryLaterOne)
{
    Stream s("watch-release", 3);
    s.start();
    ASSERT_TRUE(wait_for(s.watched));
    // The first cycle waits; a release finishes it and the two cycles it
    // queues pass straight through.
    ConditionalRegistry::instance().release(s.watch);
    ASSERT_TRUE(wait_for(s.ended));
    EXPECT_EQ(s.ran.load(), 3);
    EXPECT_EQ(s.null_messages.load(), 3);
    delete s.watch;
}

TEST(SeriesWatchTest, SignalsStillWorkUntilRelease)
{
    Stream s("watch-signal", 2);
    s.start();
    ASSERT_TRUE(wait_for(s.watched));
    ASSERT_TRUE(eventually([] { return WFTaskFactory::signal_by_name("watch-signal") == 1; }));
    ASSERT_TRUE(eventually([&] { return s.ran.load() == 1; }));
    EXPECT_EQ(s.ended.wait(50), std::future_status::timeout);
    ConditionalRegistry::instance().release(s.watch);
    ConditionalRegistry::instance().release(s.watch); // again: nothing more
    ASSERT_TRUE(wait_for(s.ended));
    EXPECT_EQ(s.ran.load(), 2);
    delete s.watch;
}

TEST(SeriesWatchTest, ReleaseTouchesOnlyItsOwnSeries)
{
    Stream a("watch-shared", 1), b("watch-shared", 1);
    a.start();
    b.start();
    ASSERT_TRUE(wait_for(a.watched));
    ASSERT_TRUE(wait_for(b.watched));
    ConditionalRegistry::instance().release(a.watch);
    ASSERT_TRUE(wait_for(a.ended));
    EXPECT_EQ(b.ended.wait(50), std::future_status::timeout);
    // b is still registered under the name: one signal releases it.
    EXPECT_EQ(WFTaskFactory::signal_by_name("watch-shared"), 1);
    ASSERT_TRUE(wait_for(b.ended));
    delete a.watch;
    delete b.watch;
}

TEST(SeriesWatchTest, DetachedWatchReleasesNothing)
{
    WFFacilities::WaitGroup ended(1);
    SeriesWatch *watch = nullptr;
    auto *first = new InlineTask([&](InlineTask *t) {
        watch = ConditionalRegistry::instance().watch(series_of(t));
        ConditionalRegistry::instance().detach(watch);
        ConditionalRegistry::instance().release(watch);
        series_of(t)->push_back(
            WFTaskFactory::create_conditional("watch-detached", new InlineTask));
    });
    Workflow::start_series_work(first, [&](const SeriesWork *) { ended.done(); });
    EXPECT_EQ(ended.wait(50), std::future_status::timeout);
    ASSERT_TRUE(eventually([] { return WFTaskFactory::signal_by_name("watch-detached") == 1; }));
    ASSERT_TRUE(wait_for(ended));
    delete watch;
}
