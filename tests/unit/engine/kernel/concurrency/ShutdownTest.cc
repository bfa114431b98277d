// The test returns with work pending; the engine's own shutdown at process
// exit must finish or abort all of it (nothing leaks: LeakSanitizer), join
// its threads, and do so promptly. The checks run in an atexit handler
// registered before the engine starts, so they run after its shutdown.
#include "workflow/WFTaskFactory.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ExitChecks.h"
#include "TempDir.h"

#include "../KernelTestSupport.h"

namespace
{

constexpr int GO_TASKS = 400;

std::atomic<bool> test_ran{false};
std::atomic<int> timers_aborted{0};
std::atomic<int> go_succeeded{0};
std::atomic<int> go_aborted{0};
std::atomic<int> series_ended{0};
std::atomic<int> after_abort_aborted{0};
std::atomic<int> timedgo_aborted{0};
std::atomic<int> file_tasks_aborted{0};
// The file the aborted file tasks would read and open.
morvel_test::TempDir file_dir;
std::string file_path;
char file_buf[16];
std::chrono::steady_clock::time_point test_end;

void check_after_shutdown()
{
    if (!test_ran)
        return;
    auto took = std::chrono::steady_clock::now() - test_end;
    if (took > std::chrono::seconds(5))
        exit_check_failed(
            "shutdown took too long, ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (timers_aborted != 2)
        exit_check_failed("pending timers aborted", timers_aborted);
    if (go_succeeded + go_aborted != GO_TASKS)
        exit_check_failed("go tasks finished", go_succeeded + go_aborted);
    if (go_aborted == 0)
        exit_check_failed("queued go tasks aborted", go_aborted);
    if (after_abort_aborted != 1)
        exit_check_failed("task after an aborted one aborted too", after_abort_aborted);
    if (timedgo_aborted != 1)
        exit_check_failed("timed go task aborted", timedgo_aborted);
    if (file_tasks_aborted != 2)
        exit_check_failed("file tasks after exit aborted", file_tasks_aborted);
    // timer series, named timer series, conditional series, chain series,
    // file chain series, timed go series, and each go task's own series
    if (series_ended != 6 + GO_TASKS)
        exit_check_failed("series ended", series_ended);
    if (threads_named("morvel-") != 0)
        exit_check_failed("engine threads still running", threads_named("morvel-"));
}

const bool registered = [] {
    atexit(check_after_shutdown);
    return true;
}();

auto count_series = [](const SeriesWork *) { series_ended++; };

} // namespace

TEST(Shutdown, PendingWorkIsFinishedOrAbortedAtExit)
{
    ASSERT_TRUE(registered);
    test_ran = true;

    auto on_timer = [](WFTimerTask *t) {
        if (t->get_state() == WFT_STATE_ABORTED)
            timers_aborted++;
    };
    Workflow::start_series_work(WFTaskFactory::create_timer_task(60, 0, on_timer), count_series);
    Workflow::start_series_work(WFTaskFactory::create_timer_task("exit-named", 60, 0, on_timer),
                                count_series);

    // Never signalled: aborted, its task deleted unrun.
    Workflow::start_series_work(
        WFTaskFactory::create_conditional(
            "exit-cond",
            WFTaskFactory::create_timer_task(
                0, 0, [](WFTimerTask *) { exit_check_failed("conditional's task ran", 0); })),
        count_series);

    // A go task behind a pending timer: dispatched during the exit, it
    // finishes ABORTED at once.
    SeriesWork *chain = Workflow::create_series_work(
        WFTaskFactory::create_timer_task(30, 0, nullptr), count_series);
    WFGoTask *after = WFTaskFactory::create_go_task(
        "exit-chain", [] { exit_check_failed("go task after exit ran", 0); });
    after->set_callback([](WFGoTask *t) {
        if (t->get_state() == WFT_STATE_ABORTED)
            after_abort_aborted++;
    });
    chain->push_back(after);
    chain->start();

    // File tasks behind a pending timer: a read of a cached file and an
    // open, both of which would finish at dispatch, are aborted instead.
    file_path = file_dir.write("cached", "cached");
    ASSERT_FALSE(file_path.empty());
    SeriesWork *files = Workflow::create_series_work(
        WFTaskFactory::create_timer_task(30, 0, nullptr), count_series);
    files->push_back(WFTaskFactory::create_pread_task(
        file_path, file_buf, sizeof file_buf, 0, [](WFFileIOTask *t) {
            if (t->get_state() == WFT_STATE_ABORTED && t->get_retval() == -1)
                file_tasks_aborted++;
        }));
    files->push_back(WFTaskFactory::create_open_task(file_path, [](WFFileOpenTask *t) {
        if (t->get_state() == WFT_STATE_ABORTED && t->get_args()->fd == -1)
            file_tasks_aborted++;
    }));
    files->start();

    WFGoTask *timed = WFTaskFactory::create_timedgo_task(
        60, 0, "exit-timed", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    timed->set_callback([](WFGoTask *t) {
        if (t->get_state() == WFT_STATE_ABORTED)
            timedgo_aborted++;
    });
    Workflow::start_series_work(timed, count_series);

    for (int i = 0; i < GO_TASKS; i++) {
        WFGoTask *go = WFTaskFactory::create_go_task(
            "exit-go", [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        go->set_callback([](WFGoTask *t) {
            if (t->get_state() == WFT_STATE_SUCCESS)
                go_succeeded++;
            else if (t->get_state() == WFT_STATE_ABORTED)
                go_aborted++;
        });
        Workflow::start_series_work(go, count_series);
    }
    // Engine threads are running and visible to the check (each names
    // itself once it runs, which may take a moment on a loaded machine).
    EXPECT_TRUE(eventually([] { return threads_named("morvel-") > 0; }));
    test_end = std::chrono::steady_clock::now();
}
