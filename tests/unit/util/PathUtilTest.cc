/*
 * Checks how path strings are taken apart and joined, and how paths on disk are classified. The
 * first three tests are plain string tables and touch no files. The last one builds a file, a
 * directory and symbolic links in a temporary directory, then asks PathUtil and FileUtil about the
 * same paths so that their answers can be held against each other.
 */
#include "util/PathUtil.h"
#include "TempDir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/ErrorCode.h"
#include "util/FileUtil.h"

using morvel::FileUtil;
using morvel::PathUtil;

using morvel_test::TempDir;

namespace
{

}  // namespace

// Trailing slashes are ignored before the last component is taken, so "a//b//" gives "b". When
// nothing remains, for an empty path as well as for slashes alone, the result is "/" and never an
// empty string.
TEST(PathUtil, Base)
{
    const struct
    {
        const char* path;
        const char* base;
    } cases[] = {
        {"a/b/c.txt", "c.txt"},
        {"/a/b/", "b"},
        {"name", "name"},
        {"", "/"},
        {"/", "/"},
        {"///", "/"},
        {"/x", "x"},
        {"a//b//", "b"},
        {".hidden", ".hidden"},
        {"a/.", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathUtil::base(c.path), c.base) << '"' << c.path << '"';
}

// Only the last component is searched, so the dot in "dir.d/readme" does not count. The last dot
// decides, even as the first character: ".profile" gives "profile". No dot and a final dot both
// give an empty string.
TEST(PathUtil, Suffix)
{
    const struct
    {
        const char* path;
        const char* suffix;
    } cases[] = {
        {"dir/archive.tar.gz", "gz"},
        {"dir.d/readme", ""},
        {".profile", "profile"},
        {"name.", ""},
        {"a.txt", "txt"},
        {"noext", ""},
        {"", ""},
        {"dir/", ""},
        {"x.y/z.html", "html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathUtil::suffix(c.path), c.suffix) << '"' << c.path << '"';
}

// The seam gets a slash if neither side has one and loses one if both do. Other slashes stay:
// "a//" with "/b" gives "a//b". An empty left side yields a path from the root, "/b" for "b".
TEST(PathUtil, ConcatPath)
{
    const struct
    {
        const char* lhs;
        const char* rhs;
        const char* joined;
    } cases[] = {
        {"", "b", "/b"},          {"a", "b", "a/b"},     {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
        {"a/", "/b", "a/b"},      {"a//", "/b", "a//b"}, {"a", "", "a/"},    {"", "", "/"},
        {"a/", "", "a/"},         {"", "/b", "/b"},      {"/", "/", "/"},    {"a", "//b", "a//b"},
        {"/r/", "x/y", "/r/x/y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathUtil::concat_path(c.lhs, c.rhs), c.joined)
            << '"' << c.lhs << "\" + \"" << c.rhs << '"';
}

// Links are followed; a dangling one is neither.
TEST(PathUtil, IsFileIsDirAndFileUtil)
{
    TempDir tmp;
    // With an empty path the names below would become "/f.txt" and "/d" in the root directory, so
    // the test has to stop here.
    ASSERT_FALSE(tmp.path().empty());
    const std::string file = tmp.path() + "/f.txt";
    const std::string dir = tmp.path() + "/d";
    // The temporary stream is closed at the end of this statement, so the five bytes are in the
    // file before its size is asked for.
    std::ofstream(file) << "12345";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(symlink(file.c_str(), (tmp.path() + "/to_file").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), (tmp.path() + "/to_dir").c_str()), 0);
    // A symbolic link can be created without its target existing; "/gone" is never made.
    ASSERT_EQ(symlink((tmp.path() + "/gone").c_str(), (tmp.path() + "/dangling").c_str()), 0);

    // The last row goes through a regular file as if it were a directory, and is expected to
    // report the same code as a name that does not exist.
    const struct
    {
        const char* name;
        bool is_file;
        bool is_dir;
        int size_code;
        size_t size;
    } cases[] = {
        {"/f.txt", true, false, morvel::StatusOK, 5},
        {"/d", false, true, morvel::StatusOK, 0},
        {"/to_file", true, false, morvel::StatusOK, 5},
        {"/to_dir", false, true, morvel::StatusOK, 0},
        {"/dangling", false, false, morvel::StatusNotFound, 0},
        {"/missing", false, false, morvel::StatusNotFound, 0},
        {"/f.txt/below", false, false, morvel::StatusNotFound, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.path() + c.name;
        EXPECT_EQ(PathUtil::is_file(path), c.is_file);
        EXPECT_EQ(PathUtil::is_dir(path), c.is_dir);
        // Existence here means a file: for a directory the expected answer is false, although the
        // path is there.
        EXPECT_EQ(FileUtil::file_exists(path), c.is_file);
        // Starts at a value no row expects, so the rows that are not found prove that a failing
        // call still sets the size to 0.
        size_t size = 12345;
        EXPECT_EQ(FileUtil::size(path, &size), c.size_code);
        // A directory's size is whatever the file system says.
        if (c.is_file || c.size_code != morvel::StatusOK)
        {
            EXPECT_EQ(size, c.size);
        }
    }
}
