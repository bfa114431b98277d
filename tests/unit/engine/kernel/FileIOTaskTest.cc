#include "workflow/WFTaskFactory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "KernelTestSupport.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

namespace
{

// Where a callback ran, seen from the thread that started the task (never
// an event loop here): INLINE is that thread, inside start(), the task
// having finished at dispatch; LOOP an event loop, after the blocking pool.
enum Way
{
    INLINE,
    LOOP,
    ELSEWHERE, // neither: always wrong
    EITHER     // in expectations: not checked
};

// LOOP prints as "pool" because the pool did the work, even though the callback itself ran on an
// event loop.
const char *way_name(Way w)
{
    switch (w) {
    case INLINE: return "inline";
    case LOOP: return "pool";
    case ELSEWHERE: return "elsewhere";
    default: return "either";
    }
}

// The starter is compared first. On another thread, a non-null EventLoops::current() marks an
// event loop, and null gives ELSEWHERE, which run() and run_open() reject.
Way way_from(std::thread::id starter)
{
    if (std::this_thread::get_id() == starter)
        return INLINE;
    return EventLoops::current() ? LOOP : ELSEWHERE;
}

// The -100 defaults differ from -1, which is a real outcome for retval and fd, so a field the
// callback did not fill stands out.
struct Result
{
    int state = -100;
    int error = -100;
    long retval = -100;
    int fd = -100;
    Way way = ELSEWHERE;
};

// Installs its own callback, so callers create their tasks with a null one. The task is not
// touched after its callback; what the tests need is copied into the result.
Result run(WFFileIOTask *task)
{
    Result r;
    WFFacilities::WaitGroup wg(1);
    std::thread::id starter = std::this_thread::get_id();
    task->set_callback([&](WFFileIOTask *t) {
        r.state = t->get_state();
        r.error = t->get_error();
        r.retval = t->get_retval();
        r.fd = t->get_args()->fd;
        r.way = way_from(starter);
        // Comes last: once the count reaches zero the waiting thread may read r and return, which
        // ends the life of the locals captured here.
        wg.done();
    });
    task->start();
    EXPECT_TRUE(wait_for(wg));
    // Way starts as ELSEWHERE, so this also fails when the callback did not run at all.
    EXPECT_NE(r.way, ELSEWHERE);
    return r;
}

// Extends the plain outcome with what can be learned from the descriptor only while it is open,
// since run_open() closes it before returning. The fd kept here is just a number by then.
struct OpenResult
{
    int state = -100;
    int error = -100;
    long retval = -100;
    int fd = -100;
    struct stat st = {};
    Way way = ELSEWHERE;
    bool cloexec = false;
    int accmode = -1;
    std::string head; // the first bytes, read through fd
    int closed = -100;
};

// Runs an open task whose callback inspects the descriptor and closes it.
OpenResult run_open(const std::string& path)
{
    OpenResult r;
    WFFacilities::WaitGroup wg(1);
    std::thread::id starter = std::this_thread::get_id();
    WFFileOpenTask *task = WFTaskFactory::create_open_task(path, [&](WFFileOpenTask *t) {
        r.state = t->get_state();
        r.error = t->get_error();
        r.retval = t->get_retval();
        r.fd = t->get_args()->fd;
        r.st = t->get_args()->st;
        r.way = way_from(starter);
        // A failed open reports -1, and then the descriptor fields keep their defaults, so closed
        // stays at -100.
        if (r.fd >= 0) {
            r.cloexec = (fcntl(r.fd, F_GETFD) & FD_CLOEXEC) != 0;
            r.accmode = fcntl(r.fd, F_GETFL) & O_ACCMODE;
            // Only regular files are read: pread on a directory or a FIFO fails, and head would
            // say nothing about the open itself.
            if (S_ISREG(r.st.st_mode)) {
                char buf[64];
                ssize_t n = pread(r.fd, buf, sizeof buf, 0);
                // A failed pread returns -1, which must not become a huge size_t length; it leaves
                // head empty, as an empty file does.
                r.head.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            }
            // The result is kept because 0 proves that the callback was given a descriptor that
            // was still open and its own to close.
            r.closed = close(r.fd);
        }
        wg.done();
    });
    task->start();
    EXPECT_TRUE(wait_for(wg));
    EXPECT_NE(r.way, ELSEWHERE);
    return r;
}

// Starts task in a series of its own and waits for that series' end (after
// the task's done step, with or without a callback).
void run_to_end(SubTask *task)
{
    WFFacilities::WaitGroup wg(1);
    Workflow::start_series_work(task, [&](const SeriesWork *) { wg.done(); });
    EXPECT_TRUE(wait_for(wg));
}

// A path that names the file open on fd through /proc: the kernel cannot
// resolve it from its lookup cache alone, so a task with it opens the file
// on the blocking pool.
std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

TEST(FileIOTask, PathWriteThenReadRoundTrips)
{
    TempDir dir;
    std::string path = dir / "a.txt";
    const std::string content = "hello, file";

    Result w =
        run(WFTaskFactory::create_pwrite_task(path, content.data(), content.size(), 0, nullptr));
    EXPECT_EQ(w.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(w.retval, static_cast<long>(content.size()));
    EXPECT_EQ(w.fd, -1);
    EXPECT_EQ(w.way, LOOP); // writes always go to the pool
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    // Just written, the file is cached: the read ends at dispatch.
    char buf[64] = {};
    Result r = run(WFTaskFactory::create_pread_task(path, buf, sizeof buf, 0, nullptr));
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(r.retval, static_cast<long>(content.size())); // short read at the end
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.way, kernel_opens_cached(path) ? INLINE : LOOP);
    EXPECT_EQ(std::string(buf, r.retval), content);
}

TEST(FileIOTask, PathWriteNeitherTruncatesNorAppends)
{
    TempDir dir;
    std::string path = dir / "b.txt";
    write_file(path, "0123456789");
    Result w = run(WFTaskFactory::create_pwrite_task(path, "abc", 3, 0, nullptr));
    EXPECT_EQ(w.retval, 3);
    EXPECT_EQ(read_file(path), "abc3456789");
    w = run(WFTaskFactory::create_pwrite_task(path, "XY", 2, 4, nullptr));
    EXPECT_EQ(read_file(path), "abc3XY6789");
}

TEST(FileIOTask, ReadsAreOnePositionalCall)
{
    TempDir dir;
    std::string path = dir / "c.txt";
    write_file(path, "0123456789");
    struct Case
    {
        const char *what;
        size_t count;
        off_t offset;
        long retval;
        const char *data;
    };
    // clang-format off
    const Case cases[] = {
        // what              count offset retval data
        {"middle",           3,    2,     3,     "234"},
        {"past the end",     8,    6,     4,     "6789"},
        {"at the end",       4,    10,    0,     ""},
        {"beyond the end",   4,    50,    0,     ""},
        {"zero bytes",       0,    0,     0,     ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[16] = {};
        Result r = run(WFTaskFactory::create_pread_task(path, buf, c.count, c.offset, nullptr));
        EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(r.retval, c.retval);
        EXPECT_EQ(std::string(buf, r.retval > 0 ? r.retval : 0), c.data);
    }
}

TEST(FileIOTask, FailuresGiveSystemErrorWithErrno)
{
    TempDir dir;
    std::string file = dir / "exists.txt";
    write_file(file, "data");
    char buf[8];
    struct Case
    {
        const char *what;
        WFFileIOTask *task;
        int error;
        Way way;
    };
    // Arguments are checked at dispatch; what an open or a write finds out
    // comes from the pool; a read's failure from either.
    Case cases[] = {
        {"read missing file", WFTaskFactory::create_pread_task(dir / "missing", buf, 4, 0, nullptr),
         ENOENT, EITHER},
        {"write into missing dir",
         WFTaskFactory::create_pwrite_task(dir / "no/such", "x", 1, 0, nullptr), ENOENT, LOOP},
        {"read a directory", WFTaskFactory::create_pread_task(dir.path(), buf, 4, 0, nullptr),
         EISDIR, EITHER},
        {"write a directory", WFTaskFactory::create_pwrite_task(dir.path(), "x", 1, 0, nullptr),
         EISDIR, LOOP},
        {"negative read offset", WFTaskFactory::create_pread_task(file, buf, 4, -1, nullptr),
         EINVAL, INLINE},
        {"negative write offset",
         WFTaskFactory::create_pwrite_task(dir / "neg", "x", 1, -1, nullptr), EINVAL, INLINE},
        {"empty path", WFTaskFactory::create_pread_task(std::string(), buf, 4, 0, nullptr), ENOENT,
         INLINE},
        {"null read buffer", WFTaskFactory::create_pread_task(file, nullptr, 4, 0, nullptr), EFAULT,
         INLINE},
        {"null write buffer",
         WFTaskFactory::create_pwrite_task(dir / "null", nullptr, 4, 0, nullptr), EFAULT, INLINE},
        {"bad descriptor", WFTaskFactory::create_pread_task(-1, buf, 4, 0, nullptr), EBADF, EITHER},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.task);
        EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.retval, -1);
        if (c.way != EITHER) {
            EXPECT_EQ(r.way, c.way);
        }
    }
    // A write that failed its checks created nothing.
    EXPECT_NE(access((dir / "neg").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "null").c_str(), F_OK), 0);
}

TEST(FileIOTask, DescriptorFormsKeepTheDescriptor)
{
    TempDir dir;
    std::string path = dir / "fd.txt";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);

    Result w = run(WFTaskFactory::create_pwrite_task(fd, "abcdef", 6, 0, nullptr));
    EXPECT_EQ(w.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(w.retval, 6);
    EXPECT_EQ(w.fd, fd);

    char buf[4] = {};
    WFFileIOTask *task = WFTaskFactory::create_pread_task(fd, buf, 3, 2, nullptr);
    FileIOArgs *args = task->get_args();
    EXPECT_EQ(args->fd, fd);
    EXPECT_EQ(args->buf, buf);
    EXPECT_EQ(args->count, 3u);
    EXPECT_EQ(args->offset, 2);
    Result r = run(task);
    EXPECT_EQ(r.retval, 3);
    EXPECT_EQ(r.fd, fd);
    EXPECT_EQ(std::string(buf, 3), "cde");
    // The engine does not close a descriptor it was given.
    EXPECT_EQ(close(fd), 0);
}

// Every read gives the same answer whether its bytes are in the page cache
// (the task ends at dispatch) or not (the pool reads them).
TEST(FileIOTask, CachedAndEvictedReadsGiveTheSameResults)
{
    TempDir dir;
    std::string path = dir / "three-pages";
    const size_t SIZE = 3 * page_size() + 100;
    const std::string content = pattern(SIZE);
    write_file(path, content);
    ASSERT_TRUE(mkdir((dir / "sub").c_str(), 0755) == 0);
    const bool inline_ok = kernel_opens_cached(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    const off_t END = static_cast<off_t>(SIZE);
    struct Case
    {
        const char *what;
        std::string path; // empty: by descriptor
        size_t count;
        off_t offset;
        int state;
        int error;
        long retval; // data: content from offset
        Way cached;  // expected way with the pages cached ...
        Way evicted; // ... and with them evicted
    };
    const int OK = WFT_STATE_SUCCESS, ERR = WFT_STATE_SYS_ERROR;
    const long WHOLE = static_cast<long>(SIZE);
    // clang-format off
    const Case cases[] = {
        // what                path                  count      offset    state err     retval  cached  evicted
        {"whole file",         path,                 SIZE,      0,        OK,   0,      WHOLE,  INLINE, LOOP},
        {"whole, by fd",       "",                   SIZE,      0,        OK,   0,      WHOLE,  INLINE, LOOP},
        {"short read at end",  path,                 8192,      END - 50, OK,   0,      50,     INLINE, LOOP},
        {"short, by fd",       "",                   8192,      END - 50, OK,   0,      50,     INLINE, LOOP},
        {"offset at the end",  path,                 100,       END,      OK,   0,      0,      INLINE, INLINE},
        {"past the end",       path,                 100,       END + 9,  OK,   0,      0,      INLINE, INLINE},
        {"negative offset",    path,                 100,       -1,       ERR,  EINVAL, -1,     INLINE, INLINE},
        {"missing path",       dir / "missing",  100,       0,        ERR,  ENOENT, -1,     EITHER, EITHER},
        {"a directory",        dir / "sub",      100,       0,        ERR,  EISDIR, -1,     EITHER, EITHER},
    };
    // clang-format on

    int pooled = 0;
    auto run_case = [&](const Case& c, bool evicted) {
        SCOPED_TRACE(std::string(c.what) + (evicted ? ", evicted" : ", cached"));
        std::vector<char> buf(c.count + 1, '\xee');
        WFFileIOTask *task =
            c.path.empty()
                ? WFTaskFactory::create_pread_task(fd, buf.data(), c.count, c.offset, nullptr)
                : WFTaskFactory::create_pread_task(c.path, buf.data(), c.count, c.offset, nullptr);
        Result r = run(task);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.retval, c.retval);
        EXPECT_EQ(r.fd, c.path.empty() ? fd : -1);
        if (c.retval > 0) {
            EXPECT_EQ(std::string(buf.data(), r.retval), content.substr(c.offset, c.retval));
        }
        EXPECT_EQ(buf[c.count], '\xee'); // nothing written past count
        Way want = evicted ? c.evicted : c.cached;
        // Evicted pages can come back before the read (a readahead still
        // in flight under load): the evicted round only counts how many
        // reads went to the pool.
        if (want != EITHER && inline_ok && !evicted) {
            EXPECT_EQ(r.way, want);
        }
        if (evicted && want == LOOP && r.way == LOOP)
            pooled++;
        printf("  %-18s %-8s ran %s\n", c.what, evicted ? "evicted" : "cached", way_name(r.way));
    };

    for (const Case& c : cases) {
        cache(path);
        ASSERT_EQ(resident_pages(path, 0, SIZE),
                  static_cast<long>((SIZE + page_size() - 1) / page_size()));
        run_case(c, false);
    }
    for (const Case& c : cases) {
        if (!evict(path))
            GTEST_SKIP() << "this file system keeps the pages in the cache";
        run_case(c, true);
    }
    if (inline_ok) {
        EXPECT_GT(pooled, 0) << "no read of evicted pages went to the pool";
    }
    EXPECT_EQ(close(fd), 0);
}

// A large read whose first part is cached: the inline part and the pool's
// part join up to every byte, as one pread gives them.
TEST(FileIOTask, LargeReadPartlyCachedReturnsEveryByte)
{
    TempDir dir;
    std::string path = dir / "large";
    const size_t SIZE = 8u << 20, CACHED = 2u << 20;
    const std::string content = pattern(SIZE);
    write_file(path, content);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Case
    {
        const char *what;
        bool by_fd;
        off_t offset;
        size_t count; // reaches past the end: the result stops there
    };
    const Case cases[] = {
        {"by path, from 0", false, 0, SIZE + 4096},
        {"by fd, unaligned", true, (1 << 20) + 123, SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!cache_only_first(path, CACHED))
            GTEST_SKIP() << "this file system keeps the pages in the cache";
        std::vector<char> buf(c.count, '\0');
        WFFileIOTask *task =
            c.by_fd
                ? WFTaskFactory::create_pread_task(fd, buf.data(), c.count, c.offset, nullptr)
                : WFTaskFactory::create_pread_task(path, buf.data(), c.count, c.offset, nullptr);
        Result r = run(task);
        long want = static_cast<long>(SIZE - c.offset);
        if (c.count < SIZE - c.offset)
            want = static_cast<long>(c.count);
        EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
        ASSERT_EQ(r.retval, want);
        EXPECT_TRUE(std::string(buf.data(), want) == content.substr(c.offset, want));
        // Usually finished by the pool, after the inline part; not asserted:
        // on a busy machine readahead may have cached the rest by then.
    }
    EXPECT_EQ(close(fd), 0);
}

TEST(FileIOTask, InlineReadsInOneSeriesRunInOrderAtConstantDepth)
{
    TempDir dir;
    std::string path = dir / "small";
    write_file(path, "0123456789");
    if (!kernel_opens_cached(path))
        GTEST_SKIP() << "this kernel does not finish file tasks at dispatch";

    constexpr int N = 10000;
    struct Context
    {
        int next = 0;
        int misordered = 0;
        int wrong = 0;
        int not_inline = 0;
        uintptr_t low = UINTPTR_MAX, high = 0; // frame addresses of the callbacks
        std::thread::id starter = std::this_thread::get_id();
        char buf[16] = {};
    } ctx;

    auto make = [&](int i) {
        return WFTaskFactory::create_pread_task(path, ctx.buf, 10, 0, [&ctx, i](WFFileIOTask *t) {
            if (ctx.next++ != i)
                ctx.misordered++;
            if (t->get_retval() != 10 || std::string(ctx.buf, 10) != "0123456789")
                ctx.wrong++;
            if (std::this_thread::get_id() != ctx.starter)
                ctx.not_inline++;
            uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
            ctx.low = std::min(ctx.low, frame);
            ctx.high = std::max(ctx.high, frame);
            memset(ctx.buf, 0, sizeof ctx.buf);
        });
    };
    WFFacilities::WaitGroup wg(1);
    SeriesWork *series =
        Workflow::create_series_work(make(0), [&](const SeriesWork *) { wg.done(); });
    for (int i = 1; i < N; i++)
        series->push_back(make(i));
    series->start();
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(ctx.next, N);
    EXPECT_EQ(ctx.misordered, 0);
    EXPECT_EQ(ctx.wrong, 0);
    EXPECT_EQ(ctx.not_inline, 0);
    // Nested, 10,000 steps would be megabytes apart.
    EXPECT_LT(ctx.high - ctx.low, 4096u);
}

TEST(FileOpenTask, GivesAnOpenDescriptorAndTheStatus)
{
    TempDir dir;
    std::string path = dir / "open-me";
    const std::string content = pattern(1234);
    write_file(path, content);
    struct stat want;
    ASSERT_EQ(stat(path.c_str(), &want), 0);
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const bool inline_ok = kernel_opens_cached(path);
    const bool proc_on_pool = !kernel_opens_cached(proc_path(holder));

    struct Case
    {
        const char *what;
        std::string path;
        Way way;
    };
    const Case cases[] = {
        {"cached path", path, inline_ok ? INLINE : LOOP},
        {"through /proc", proc_path(holder), proc_on_pool ? LOOP : EITHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenResult r = run_open(c.path);
        EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
        EXPECT_GE(r.fd, 0);
        EXPECT_EQ(r.retval, r.fd);
        EXPECT_EQ(r.st.st_ino, want.st_ino);
        EXPECT_EQ(r.st.st_dev, want.st_dev);
        EXPECT_EQ(r.st.st_size, 1234);
        EXPECT_TRUE(S_ISREG(r.st.st_mode));
        EXPECT_TRUE(r.cloexec);
        EXPECT_EQ(r.accmode, O_RDONLY);
        EXPECT_EQ(r.head, content.substr(0, 64));
        EXPECT_EQ(r.closed, 0);
        if (c.way != EITHER) {
            EXPECT_EQ(r.way, c.way);
        }
        printf("  open %-14s ran %s\n", c.what, way_name(r.way));
    }
    EXPECT_EQ(close(holder), 0);
}

TEST(FileOpenTask, ADirectoryOpensAndItsStatusSaysSo)
{
    TempDir dir;
    // Opening a directory succeeds, unlike the read tasks on one, which end with EISDIR. A caller
    // has to look at st to tell it from a file.
    OpenResult r = run_open(dir.path());
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
    EXPECT_GE(r.fd, 0);
    EXPECT_TRUE(S_ISDIR(r.st.st_mode));
    EXPECT_EQ(r.closed, 0);
}

// Opening a FIFO that has no writer waits in open(): at dispatch it must
// not. The open task gets it without waiting, in blocking mode as open()
// leaves it; a read task finds it cannot pread it.
TEST(FileOpenTask, AFifoDoesNotHoldTheDispatchingThread)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    if (!kernel_opens_cached(dir.path()))
        GTEST_SKIP() << "opened on the pool, the FIFO would wait for a writer";

    OpenResult r;
    WFFacilities::WaitGroup wg(1);
    int flags = -1;
    WFFileOpenTask *task = WFTaskFactory::create_open_task(fifo, [&](WFFileOpenTask *t) {
        r.state = t->get_state();
        r.fd = t->get_args()->fd;
        r.st = t->get_args()->st;
        if (r.fd >= 0) {
            flags = fcntl(r.fd, F_GETFL);
            r.closed = close(r.fd);
        }
        wg.done();
    });
    task->start();
    ASSERT_TRUE(wait_for(wg));
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
    EXPECT_TRUE(S_ISFIFO(r.st.st_mode));
    EXPECT_EQ(flags & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
    EXPECT_EQ(r.closed, 0);

    char buf[8];
    Result read = run(WFTaskFactory::create_pread_task(fifo, buf, sizeof buf, 0, nullptr));
    EXPECT_EQ(read.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(read.error, ESPIPE);
}

TEST(FileOpenTask, FailuresGiveSystemErrorAndNoDescriptor)
{
    TempDir dir;
    write_file(dir / "plain", "x");
    struct Case
    {
        const char *what;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing file", dir / "missing", ENOENT},
        {"missing directory", dir / "no/such", ENOENT},
        {"parent is a file", dir / "plain/x", ENOTDIR},
        {"empty path", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Twice: the second finds the lookup's answer cached.
        for (int round = 0; round < 2; round++) {
            OpenResult r = run_open(c.path);
            EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.retval, -1);
            EXPECT_EQ(r.fd, -1);
        }
    }
}

// The names in dir, sorted.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileReplaceTask, TheFileHoldsExactlyTheNewContent)
{
    TempDir dir;
    write_file(dir / "long", "0123456789abcdef");
    write_file(dir / "emptied", "old content");
    write_file(dir / "plain", "keep");
    mode_t mask = umask(0);
    umask(mask);

    struct Case
    {
        const char *what;
        std::string path;
        const char *buf;
        size_t count;
        int state;
        int error;
        const char *after; // the file's content afterwards; null: no such file
    };
    const int OK = WFT_STATE_SUCCESS, ERR = WFT_STATE_SYS_ERROR;
    // clang-format off
    const Case cases[] = {
        {"new file",            dir / "new",       "fresh", 5, OK,  0,       "fresh"},
        {"shorter over longer", dir / "long",      "abc",   3, OK,  0,       "abc"},
        {"count 0 empties it",  dir / "emptied",   "",      0, OK,  0,       ""},
        {"parent is a file",    dir / "plain/x",   "x",     1, ERR, ENOTDIR, nullptr},
        {"parent missing",      dir / "none/x",    "x",     1, ERR, ENOENT,  nullptr},
        {"null buffer",         dir / "null",      nullptr, 4, ERR, EFAULT,  nullptr},
        {"empty path",          "",                    "x",     1, ERR, ENOENT,  nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(WFTaskFactory::create_replace_task(c.path, c.buf, c.count, nullptr));
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.retval, c.state == OK ? static_cast<long>(c.count) : -1);
        EXPECT_EQ(r.fd, -1);
        if (c.after) {
            EXPECT_EQ(read_file(c.path), c.after);
        } else if (!c.path.empty()) {
            EXPECT_NE(access(c.path.c_str(), F_OK), 0);
        }
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(read_file(dir / "plain"), "keep");
    EXPECT_NE(access((dir / "none").c_str(), F_OK), 0);
    // No temporary file is left behind, after success or failure.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"emptied", "long", "new", "plain"}));
}

// A replaced file keeps its mode, as a write in place would; one replaced
// onto a directory fails and leaves the directory and no temporary file.
TEST(FileReplaceTask, KeepsTheModeOfTheFileItReplaces)
{
    TempDir dir;
    write_file(dir / "private", "old");
    ASSERT_EQ(chmod((dir / "private").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    Result r = run(WFTaskFactory::create_replace_task(dir / "private", "new", 3, nullptr));
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "private"), "new");

    r = run(WFTaskFactory::create_replace_task(dir / "sub", "x", 1, nullptr));
    EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"private", "sub"}));
}

// Replacements of one path running at the same time, each of a distinct
// content several pages long, while a reader reads the file over and
// over: every read is one whole content, and so is the end.
TEST(FileReplaceTask, ConcurrentReplacementsNeverMix)
{
    TempDir dir;
    const std::string path = dir / "target";
    const size_t size = 1 << 20;
    const int writers = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < writers; i++)
        contents.push_back(std::string(size, static_cast<char>('a' + i)));
    write_file(path, std::string(size, '0'));

    std::atomic<bool> done{false};
    int reads = 0, mixed = 0;
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen = read_file(path);
            ++reads;
            if (seen.size() != size || seen.find_first_not_of(seen[0]) != std::string::npos)
                ++mixed;
        }
    });
    for (int round = 0; round < 4; round++) {
        WFFacilities::WaitGroup wg(writers);
        std::atomic<int> failed{0};
        for (int i = 0; i < writers; i++) {
            WFFileIOTask *task = WFTaskFactory::create_replace_task(
                path, contents[i].data(), size, [&](WFFileIOTask *t) {
                    if (t->get_state() != WFT_STATE_SUCCESS ||
                        t->get_retval() != static_cast<long>(size))
                        ++failed;
                    wg.done();
                });
            task->start();
        }
        ASSERT_TRUE(wait_for(wg));
        EXPECT_EQ(failed.load(), 0);
    }
    done.store(true);
    reader.join();

    EXPECT_GT(reads, 0);
    EXPECT_EQ(mixed, 0);
    std::string last = read_file(path);
    ASSERT_EQ(last.size(), size);
    EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

// A write the file size limit cuts short is SUCCESS with the bytes written:
// the caller judges the count.
TEST(FileReplaceTask, AShortWriteIsSuccessWithTheShortCount)
{
    TempDir dir;
    const std::string content = pattern(4096);
    write_file(dir / "at", "");

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    if (old_limit.rlim_cur != RLIM_INFINITY && old_limit.rlim_cur < 1000)
        GTEST_SKIP() << "the file size limit is already below 1000 bytes";
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    // Checked once the limit is lifted again (this process's own output
    // may be a file).
    Result replaced = run(
        WFTaskFactory::create_replace_task(dir / "cut", content.data(), content.size(), nullptr));
    Result written = run(WFTaskFactory::create_pwrite_task(dir / "at", content.data(),
                                                           content.size(), 900, nullptr));
    Result refused =
        run(WFTaskFactory::create_pwrite_task(dir / "at", content.data(), 10, 1000, nullptr));

    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);

    EXPECT_EQ(replaced.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(replaced.retval, 1000);
    // Cut short, the replacement is not renamed into place: no "cut", and
    // no temporary file either.
    EXPECT_NE(access((dir / "cut").c_str(), F_OK), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"at"});
    EXPECT_EQ(written.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(written.retval, 100);
    // Nothing at all fits past the limit: that is an error.
    EXPECT_EQ(refused.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(refused.error, EFBIG);
}

// Whichever way a task runs, it leaves no descriptor behind: the open task
// without a callback closes its own.
TEST(FileTasks, LeaveNoDescriptorOpen)
{
    TempDir dir;
    std::string small = dir / "small", large = dir / "large";
    write_file(small, pattern(5000));
    write_file(large, pattern(1 << 20));
    int holder = open(small.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    std::vector<char> buf(2 << 20);
    bool evicted = true;

    auto round = [&] {
        for (const std::string& p : {small, proc_path(holder), dir.path()}) {
            run_open(p);
            run_to_end(WFTaskFactory::create_open_task(p, nullptr));
        }
        run_to_end(WFTaskFactory::create_open_task(dir / "missing", nullptr));
        run(WFTaskFactory::create_pread_task(small, buf.data(), buf.size(), 0, nullptr));
        run(WFTaskFactory::create_pread_task(proc_path(holder), buf.data(), 100, 0, nullptr));
        run(WFTaskFactory::create_pread_task(dir.path(), buf.data(), 100, 0, nullptr));
        evicted = cache_only_first(large, 1 << 19) && evicted;
        run(WFTaskFactory::create_pread_task(large, buf.data(), buf.size(), 0, nullptr));
        run(WFTaskFactory::create_replace_task(dir / "r", "abc", 3, nullptr));
        run(WFTaskFactory::create_pwrite_task(dir / "w", "abc", 3, 1, nullptr));
    };
    round(); // the engine's threads start, with their own descriptors
    int before = open_fd_count();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 3; i++)
        round();
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_TRUE(evicted) << "the part-cached read did not happen as meant";
    EXPECT_EQ(close(holder), 0);
}
