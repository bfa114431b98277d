#include "workflow/WFTaskFactory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../FileTestSupport.h"
#include "../KernelTestSupport.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

// Reads of one file from many threads and loops while another thread keeps
// dropping its pages: each read finishes at dispatch, on the pool, or
// begins at dispatch and ends on the pool, and every one returns the whole
// file. Under ThreadSanitizer this checks the hand-over of a half-done
// read to the pool and back.
TEST(FileTaskConcurrency, ReadsRacingEvictionReturnTheWholeFile)
{
    TempDir dir;
    const std::string path = dir / "shared";
    const size_t SIZE = 512u << 10;
    const std::string content = pattern(SIZE);
    write_file(path, content);
    evict(path); // written out, so that the evictor's drops take effect

    constexpr int STARTERS = 6, SERIES = 40;
    std::atomic<bool> stop{false};
    std::thread evictor([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && !stop && i < 200000; i++) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            usleep(200);
        }
        if (fd >= 0)
            close(fd);
    });

    std::atomic<int> wrong{0}, elsewhere{0}, at_dispatch{0}, on_loops{0}, ended{0};
    EventLoops& loops = EventLoops::instance();

    // One series: a read by path, then an open task whose callback pushes a
    // read through the descriptor it got, which closes it.
    struct Context
    {
        std::vector<char> by_path, by_fd;
        std::thread::id starter;
    };
    auto note_way = [&](Context *ctx) {
        if (std::this_thread::get_id() == ctx->starter)
            at_dispatch++;
        else if (EventLoops::current())
            on_loops++;
        else
            elsewhere++;
    };
    auto check = [&](WFFileIOTask *t, const std::vector<char>& buf) {
        if (t->get_state() != WFT_STATE_SUCCESS || t->get_retval() != static_cast<long>(SIZE) ||
            std::string(buf.data(), SIZE) != content)
            wrong++;
    };
    auto start_series = [&](WFFacilities::WaitGroup *wg) {
        Context *ctx = new Context;
        ctx->by_path.assign(SIZE + 100, '\0');
        ctx->by_fd.assign(SIZE, '\0');
        ctx->starter = std::this_thread::get_id();
        WFFileIOTask *read = WFTaskFactory::create_pread_task(
            path, ctx->by_path.data(), ctx->by_path.size(), 0, [&, ctx](WFFileIOTask *t) {
                note_way(ctx);
                check(t, ctx->by_path);
            });
        SeriesWork *series = Workflow::create_series_work(read, [&, ctx, wg](const SeriesWork *) {
            delete ctx;
            ended++;
            wg->done();
        });
        series->push_back(WFTaskFactory::create_open_task(path, [&, ctx](WFFileOpenTask *t) {
            int fd = t->get_args()->fd;
            if (t->get_state() != WFT_STATE_SUCCESS ||
                t->get_args()->st.st_size != static_cast<off_t>(SIZE)) {
                wrong++;
                return;
            }
            auto on_read = [&, ctx, fd](WFFileIOTask *r) {
                check(r, ctx->by_fd);
                close(fd);
            };
            series_of(t)->push_back(
                WFTaskFactory::create_pread_task(fd, ctx->by_fd.data(), SIZE, 0, on_read));
        }));
        series->start();
    };

    std::vector<std::thread> starters;
    for (int s = 0; s < STARTERS; s++) {
        starters.emplace_back([&, s] {
            for (int i = 0; i < SERIES; i++) {
                auto *wg = new WFFacilities::WaitGroup(1);
                // Half the series start on an event loop, as a server's do.
                if ((i + s) % 2)
                    boost::asio::post(loops.loop((i + s) % loops.size()),
                                      [&, wg] { start_series(wg); });
                else
                    start_series(wg);
                if (!wait_for(*wg, 30000)) {
                    wrong++;
                    return; // wg left to the series that may still use it
                }
                delete wg;
            }
        });
    }
    for (std::thread& t : starters)
        t.join();
    stop = true;
    evictor.join();

    EXPECT_EQ(ended.load(), STARTERS * SERIES);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(at_dispatch + on_loops, STARTERS * SERIES);
    printf("  reads by path: %d at dispatch, %d finished by the pool\n", at_dispatch.load(),
           on_loops.load());
}
