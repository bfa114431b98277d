#include "workflow/WFTaskFactory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "kernel/detail/EventLoops.h"

using kernel_detail::EventLoops;

namespace
{

// A temporary directory, removed with its files.
class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/morvel-fio-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Result
{
    int state = -100;
    int error = -100;
    long retval = -100;
    int fd = -100;
    bool on_loop = false;
};

Result run(WFFileIOTask *task)
{
    Result r;
    WFFacilities::WaitGroup wg(1);
    task->set_callback([&](WFFileIOTask *t) {
        r.state = t->get_state();
        r.error = t->get_error();
        r.retval = t->get_retval();
        r.fd = t->get_args()->fd;
        r.on_loop = EventLoops::current() != nullptr;
        wg.done();
    });
    task->start();
    EXPECT_TRUE(wait_for(wg));
    return r;
}

} // namespace

TEST(FileIOTask, PathWriteThenReadRoundTrips)
{
    TempDir dir;
    std::string path = dir.file("a.txt");
    const std::string content = "hello, file";

    Result w =
        run(WFTaskFactory::create_pwrite_task(path, content.data(), content.size(), 0, nullptr));
    EXPECT_EQ(w.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(w.retval, static_cast<long>(content.size()));
    EXPECT_EQ(w.fd, -1);
    EXPECT_TRUE(w.on_loop);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    char buf[64] = {};
    Result r = run(WFTaskFactory::create_pread_task(path, buf, sizeof buf, 0, nullptr));
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(r.retval, static_cast<long>(content.size())); // short read at the end
    EXPECT_EQ(r.fd, -1);
    EXPECT_TRUE(r.on_loop);
    EXPECT_EQ(std::string(buf, r.retval), content);
}

TEST(FileIOTask, PathWriteNeitherTruncatesNorAppends)
{
    TempDir dir;
    std::string path = dir.file("b.txt");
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
    std::string path = dir.file("c.txt");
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
    std::string file = dir.file("exists.txt");
    write_file(file, "data");
    char buf[8];
    struct Case
    {
        const char *what;
        WFFileIOTask *task;
        int error;
    };
    Case cases[] = {
        {"read missing file",
         WFTaskFactory::create_pread_task(dir.file("missing"), buf, 4, 0, nullptr), ENOENT},
        {"write into missing dir",
         WFTaskFactory::create_pwrite_task(dir.file("no/such"), "x", 1, 0, nullptr), ENOENT},
        {"read a directory", WFTaskFactory::create_pread_task(dir.path(), buf, 4, 0, nullptr),
         EISDIR},
        {"write a directory", WFTaskFactory::create_pwrite_task(dir.path(), "x", 1, 0, nullptr),
         EISDIR},
        {"negative read offset", WFTaskFactory::create_pread_task(file, buf, 4, -1, nullptr),
         EINVAL},
        {"negative write offset",
         WFTaskFactory::create_pwrite_task(dir.file("neg"), "x", 1, -1, nullptr), EINVAL},
        {"empty path", WFTaskFactory::create_pread_task(std::string(), buf, 4, 0, nullptr), ENOENT},
        {"null read buffer", WFTaskFactory::create_pread_task(file, nullptr, 4, 0, nullptr),
         EFAULT},
        {"null write buffer",
         WFTaskFactory::create_pwrite_task(dir.file("null"), nullptr, 4, 0, nullptr), EFAULT},
        {"bad descriptor", WFTaskFactory::create_pread_task(-1, buf, 4, 0, nullptr), EBADF},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.task);
        EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.retval, -1);
        EXPECT_TRUE(r.on_loop);
    }
    // A write that failed its checks created nothing.
    EXPECT_NE(access(dir.file("neg").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("null").c_str(), F_OK), 0);
}

TEST(FileIOTask, DescriptorFormsKeepTheDescriptor)
{
    TempDir dir;
    std::string path = dir.file("fd.txt");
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
