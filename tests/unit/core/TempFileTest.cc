#include "core/detail/TempFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "TempDir.h"

using namespace morvel::detail;
using morvel_test::TempDir;

namespace
{

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

size_t entries_in(const std::string& dir)
{
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return SIZE_MAX;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            ++n;
    closedir(d);
    return n;
}

}  // namespace

TEST(TempFile, OpensUnnamedFileThatReadsBackWhatWasWritten)
{
    struct Opener
    {
        const char* what;
        int (*open)(const std::string&);
    } openers[] = {
        {"O_TMPFILE", open_temp_file},
        {"mkstemp and unlink", open_temp_file_by_name},
    };
    for (const Opener& o : openers)
    {
        SCOPED_TRACE(o.what);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        UniqueFd fd(o.open(dir.path()));
        ASSERT_TRUE(fd) << strerror(errno);
        // Unnamed from the start: nothing to clean up if the process dies.
        EXPECT_EQ(entries_in(dir.path()), 0u);
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

        std::string data = random_bytes(200 * 1024 + 3, 1);
        ASSERT_EQ(write_all(fd.get(), data.data(), data.size()), 0);
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        struct Case
        {
            uint64_t offset;
            size_t size;
        } cases[] = {
            // offset, size
            {0, 0}, {0, data.size()}, {1, 1}, {70000, 65536}, {data.size() - 1, 1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
            std::string back = "stale";
            ASSERT_EQ(read_range(fd.get(), c.offset, c.size, &back), 0);
            EXPECT_EQ(back, data.substr(c.offset, c.size));
        }
    }
}

TEST(TempFile, ReportsErrorsWithErrno)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (int (*open)(const std::string&) : {open_temp_file, open_temp_file_by_name})
    {
        errno = 0;
        EXPECT_EQ(open(dir / "missing"), -1);
        EXPECT_EQ(errno, ENOENT);
    }

    UniqueFd fd(open_temp_file(dir.path()));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write_all(fd.get(), "abc", 3), 0);
    std::string out = "kept";
    errno = 0;
    EXPECT_EQ(read_range(fd.get(), 2, 2, &out), -1);  // past the end
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(out, "kept");
    errno = 0;
    EXPECT_EQ(write_all(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(TempFile, CopiesRangeToFileAndToPipe)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    UniqueFd from(open_temp_file(dir.path()));
    UniqueFd to(open_temp_file(dir.path()));
    ASSERT_TRUE(from && to);
    std::string data = random_bytes(300 * 1024, 2);
    ASSERT_EQ(write_all(from.get(), data.data(), data.size()), 0);

    // Appended at the target's offset, twice.
    ASSERT_EQ(write_all(to.get(), "head", 4), 0);
    ASSERT_EQ(copy_range(from.get(), 5, 100000, to.get()), 0);
    ASSERT_EQ(copy_range(from.get(), 0, data.size(), to.get()), 0);
    std::string back;
    ASSERT_EQ(read_range(to.get(), 0, 4 + 100000 + data.size(), &back), 0);
    EXPECT_EQ(back, "head" + data.substr(5, 100000) + data);
    // The source's offset has not moved: a write still appends.
    EXPECT_EQ(lseek(from.get(), 0, SEEK_CUR), static_cast<off_t>(data.size()));

    // A pipe takes the read-and-write path where the kernel cannot copy.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    ASSERT_EQ(copy_range(from.get(), 10, 1000, wr.get()), 0);
    wr.reset();
    std::string piped(2000, '\0');
    ssize_t n = read(rd.get(), &piped[0], piped.size());
    ASSERT_EQ(n, 1000);
    piped.resize(1000);
    EXPECT_EQ(piped, data.substr(10, 1000));

    errno = 0;
    EXPECT_EQ(copy_range(from.get(), data.size() - 10, 20, to.get()), -1);  // past the end
    EXPECT_EQ(errno, EIO);
}

TEST(TempFile, UniqueFdClosesOnceAndMoves)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int raw = open_temp_file(dir.path());
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_GE(fcntl(raw, F_GETFD), 0);
    }
    errno = 0;
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}
