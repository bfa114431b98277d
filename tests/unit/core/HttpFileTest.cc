#include "core/HttpFile.h"
#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "base/ErrorCode.h"
#include "core/HttpMsg.h"
#include "core/detail/FileCache.h"

using morvel::HttpFile;
using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel_test::ProcRunner;
using morvel_test::Reply;

using morvel_test::TempDir;

namespace
{

const char* const kOk = "HTTP/1.1 200 OK";
const char* const k404 = "HTTP/1.1 404 Not Found";
const char* const k503 = "HTTP/1.1 503 Service Unavailable";
const char* const kAbsent = "<absent>";
const char* const kJson = "application/json";
const char* const kNotFoundBody = R"({"errmsg":"404 Not Found"})";
const char* const kRangeInvalidBody = R"({"errmsg":"File Range Invalid"})";
const char* const kReadErrorBody = R"({"errmsg":"File Read Error"})";
const char* const kWriteErrorBody = R"({"errmsg":"File Write Error"})";

const int64_t kGiB = int64_t(1) << 30;
const size_t kLimit = HttpFile::kMemoryBodyLimit;

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Bytes that differ from position to position, so a shifted range shows.
std::string pattern(size_t n, size_t seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (i * 7 + seed + i / 251) % 53);
    return s;
}

// The reply of GET / (or another method) after `answer` has filled the
// response.
Reply answer_with(const std::function<void(HttpResp*)>& answer, const char* method = "GET")
{
    ProcRunner runner([&answer](HttpServerTask* task) { answer(task->get_resp()); });
    return runner.run(std::string(method) + " / HTTP/1.1\r\nHost: test\r\n\r\n");
}

// Whether fd is open on the file at path (after the reply it must not be;
// the number may have been reused for something else).
bool fd_open_on(int fd, const std::string& path)
{
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n < 0)
        return false;
    link[n] = '\0';
    return std::filesystem::equivalent(link, path);
}

struct FileCase
{
    const char* name;
    const char* file;
    int nargs;  // 1: File(path), 2: File(path, start), 3: File(path, start, end)
    int64_t start;
    int64_t end;
    const char* status_line;
    const char* content_type;
    std::string content_range;
    std::string body;
    size_t regions;  // file regions the reply carried
};

// The descriptors of larger files stay open in the file cache for later
// replies; with from_cache false the cache is emptied after the reply, and
// then nothing may hold them. With from_cache true the reply may come from
// the cache: its regions are not counted.
void file_call(HttpResp* resp, const std::string& path, const FileCase& c)
{
    if (c.nargs == 1)
        resp->File(path);
    else if (c.nargs == 2)
        resp->File(path, c.start);
    else
        resp->File(path, c.start, c.end);
}

// The case asked with HEAD: the status and headers of the GET, no body.
// The file is a second link that the handler removes right after File():
// a read queued for the reply would find it gone and fail.
void check_head_case(const TempDir& tmp, const FileCase& c)
{
    SCOPED_TRACE(std::string("HEAD ") + c.name);
    const std::string original = tmp / c.file;
    const std::string copy = tmp / (std::string("head/") + c.file);
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    std::filesystem::remove(copy);
    if (std::filesystem::is_regular_file(original))
        std::filesystem::create_hard_link(original, copy);
    Reply r = answer_with(
        [&](HttpResp* resp) {
            file_call(resp, copy, c);
            unlink(copy.c_str());
        },
        "HEAD");
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.region_fds.empty());
}

void check_file_case(const TempDir& tmp, const FileCase& c, bool from_cache = false)
{
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.file;
    Reply r = answer_with([&](HttpResp* resp) { file_call(resp, path, c); });
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.count("Content-Type"), 1);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes, expected "
                                  << c.body.size();
    if (from_cache)
        return;
    EXPECT_EQ(r.region_fds.size(), c.regions);
    morvel::detail::FileCache::instance().clear();
    for (int fd : r.region_fds)
        EXPECT_FALSE(fd_open_on(fd, path)) << "fd " << fd << " still open after the reply";
}

const std::string kTen = "0123456789";

// The files the table below reads.
void make_table_files(const TempDir& tmp)
{
    const std::string& ten = kTen;
    write_file(tmp / "a.txt", ten);
    write_file(tmp / "noext", "abc");
    write_file(tmp / "data.qqz", "abc");
    write_file(tmp / "icon.svg", "<svg/>");
    write_file(tmp / "mod.mjs", "x");
    write_file(tmp / "code.wasm", "x");
    write_file(tmp / "PHOTO.JPG", "x");
    write_file(tmp / "trail.", "abc");
    write_file(tmp / "b.png", "abc");
    write_file(tmp / "empty.txt", "");
    ASSERT_TRUE(std::filesystem::create_directory(tmp / "sub.txt"));
}

std::vector<FileCase> file_table()
{
    const std::string& ten = kTen;
    return {
        {"whole", "a.txt", 1, 0, 0, kOk, "text/plain", "bytes 0-9/10", ten, 0},
        {"0 to -1", "a.txt", 3, 0, -1, kOk, "text/plain", "bytes 0-9/10", ten, 0},
        {"last 4", "a.txt", 2, -4, 0, kOk, "text/plain", "bytes 6-9/10", "6789", 0},
        {"last 10", "a.txt", 2, -10, 0, kOk, "text/plain", "bytes 0-9/10", ten, 0},
        {"2 to 5", "a.txt", 3, 2, 5, kOk, "text/plain", "bytes 2-4/10", "234", 0},
        {"first byte", "a.txt", 3, 0, 1, kOk, "text/plain", "bytes 0-0/10", "0", 0},
        {"last byte", "a.txt", 3, 9, 10, kOk, "text/plain", "bytes 9-9/10", "9", 0},
        {"5 to 5", "a.txt", 3, 5, 5, k503, kJson, kAbsent, kRangeInvalidBody, 0},
        {"7 to 3", "a.txt", 3, 7, 3, k503, kJson, kAbsent, kRangeInvalidBody, 0},
        {"start at the size", "a.txt", 2, 10, 0, k503, kJson, kAbsent, kRangeInvalidBody, 0},
        // An end past the end of the file is its end: the header names the
        // bytes sent.
        {"end past EOF", "a.txt", 3, 0, 100, kOk, "text/plain", "bytes 0-9/10", ten, 0},
        {"end far past EOF", "a.txt", 3, 8, 100000, kOk, "text/plain", "bytes 8-9/10", "89", 0},
        {"start past EOF", "a.txt", 3, 12, 100, k503, kJson, kAbsent, kRangeInvalidBody, 0},
        {"no suffix", "noext", 1, 0, 0, kOk, "application/octet-stream", "bytes 0-2/3", "abc", 0},
        {"unmapped suffix", "data.qqz", 1, 0, 0, kOk, "application/octet-stream", "bytes 0-2/3",
         "abc", 0},
        {"svg", "icon.svg", 1, 0, 0, kOk, "image/svg+xml", "bytes 0-5/6", "<svg/>", 0},
        {"module", "mod.mjs", 1, 0, 0, kOk, "text/javascript", "bytes 0-0/1", "x", 0},
        {"wasm", "code.wasm", 1, 0, 0, kOk, "application/wasm", "bytes 0-0/1", "x", 0},
        {"upper-case suffix", "PHOTO.JPG", 1, 0, 0, kOk, "image/jpeg", "bytes 0-0/1", "x", 0},
        {"trailing dot", "trail.", 1, 0, 0, kOk, "application/octet-stream", "bytes 0-2/3", "abc",
         0},
        {"mapped suffix", "b.png", 1, 0, 0, kOk, "image/png", "bytes 0-2/3", "abc", 0},
        {"directory", "sub.txt", 1, 0, 0, k404, kJson, kAbsent, kNotFoundBody, 0},
        {"missing", "missing.txt", 1, 0, 0, k404, kJson, kAbsent, kNotFoundBody, 0},
        {"below a file", "a.txt/x", 1, 0, 0, k404, kJson, kAbsent, kNotFoundBody, 0},
        // The whole of an empty file is an empty reply; an explicit empty
        // range of it is not.
        {"empty whole", "empty.txt", 1, 0, 0, kOk, "text/plain", kAbsent, "", 0},
        {"empty from 0", "empty.txt", 2, 0, 0, kOk, "text/plain", kAbsent, "", 0},
        {"empty 0 to 0", "empty.txt", 3, 0, 0, k503, kJson, kAbsent, kRangeInvalidBody, 0},
        // A start still negative after adding the size is a read error,
        // found before anything is queued.
        {"start before 0", "a.txt", 2, -20, 0, k503, kJson, kAbsent, kReadErrorBody, 0},
        {"start far before 0", "a.txt", 2, -100000, 0, k503, kJson, kAbsent, kReadErrorBody, 0},
    };
}

}  // namespace

TEST(HttpFile, FileTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    make_table_files(tmp);
    for (const FileCase& c : file_table())
    {
        check_file_case(tmp, c);
        check_head_case(tmp, c);
    }
}

// Small files unchanged for a while are kept in memory: the same table
// answered from there, and a change on disk seen at once.
TEST(HttpFile, FileTableFromCache)
{
    using morvel::detail::FileCache;
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    make_table_files(tmp);
    struct stat st;
    ASSERT_EQ(stat((tmp / "a.txt").c_str(), &st), 0);
    // Files changed within the last second are not taken in.
    EXPECT_FALSE(FileCache::instance().admits(st));
    for (int i = 0; i < 300 && !FileCache::instance().admits(st); ++i)
        usleep(10000);
    ASSERT_TRUE(FileCache::instance().admits(st));

    FileCache::instance().clear();
    for (const FileCase& c : file_table())
        check_file_case(tmp, c, true);
    const size_t filled = FileCache::instance().entries();
    EXPECT_GE(filled, 5u);  // a.txt, noext, data.qqz, trail., b.png, ...
    const size_t hits = FileCache::instance().hits();
    for (const FileCase& c : file_table())
        check_file_case(tmp, c, true);
    EXPECT_GT(FileCache::instance().hits(), hits);

    // Rewritten in place, same size: the change time moves, the new bytes go out.
    write_file(tmp / "a.txt", "abcdefghij");
    Reply r = answer_with([&](HttpResp* resp) { resp->File(tmp / "a.txt"); });
    EXPECT_EQ(r.body, "abcdefghij");
    // Replaced by another file under the same name.
    write_file(tmp / "b.new", "xyz");
    ASSERT_EQ(rename((tmp / "b.new").c_str(), (tmp / "b.png").c_str()), 0);
    r = answer_with([&](HttpResp* resp) { resp->File(tmp / "b.png"); });
    EXPECT_EQ(r.body, "xyz");
}

// Up to the limit a range is read into memory, beyond it the body is a
// region of the file; offsets past 4 GiB keep all 64 bits.
TEST(HttpFile, MemoryLimitAndLargeOffsetsTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string at_limit = pattern(kLimit, 1);
    const std::string above = pattern(kLimit + 1, 2);
    write_file(tmp / "limit.bin", at_limit);
    write_file(tmp / "above.bin", above);

    // 5 GiB, sparse: zeros but for markers after 4 GiB and at the end.
    const int64_t huge = 5 * kGiB;
    const std::string m1 = "marker-past-4GiB";
    const std::string m2 = "the-end";
    {
        int fd = open((tmp / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, huge), 0);
        ASSERT_EQ(pwrite(fd, m1.data(), m1.size(), 4 * kGiB + 10), ssize_t(m1.size()));
        ASSERT_EQ(pwrite(fd, m2.data(), m2.size(), huge - int64_t(m2.size())), ssize_t(m2.size()));
        close(fd);
    }
    const std::string huge_range =
        std::to_string(4 * kGiB + 10) + "-" + std::to_string(4 * kGiB + 9 + 200000);
    std::string huge_body(200000, '\0');
    huge_body.replace(0, m1.size(), m1);

    const FileCase cases[] = {
        {"at the limit", "limit.bin", 1, 0, 0, kOk, "application/octet-stream",
         "bytes 0-" + std::to_string(kLimit - 1) + "/" + std::to_string(kLimit), at_limit, 0},
        {"one above", "above.bin", 1, 0, 0, kOk, "application/octet-stream",
         "bytes 0-" + std::to_string(kLimit) + "/" + std::to_string(kLimit + 1), above, 1},
        {"one above from 1", "above.bin", 2, 1, 0, kOk, "application/octet-stream",
         "bytes 1-" + std::to_string(kLimit) + "/" + std::to_string(kLimit + 1), above.substr(1),
         0},
        {"tail of one above", "above.bin", 2, -int64_t(kLimit) - 1, 0, kOk,
         "application/octet-stream",
         "bytes 0-" + std::to_string(kLimit) + "/" + std::to_string(kLimit + 1), above, 1},
        {"past 4 GiB in memory", "huge.bin", 3, 4 * kGiB + 10, 4 * kGiB + 10 + int64_t(m1.size()),
         kOk, "application/octet-stream", "bytes 4294967306-4294967321/5368709120", m1, 0},
        {"past 4 GiB from the file", "huge.bin", 3, 4 * kGiB + 10, 4 * kGiB + 10 + 200000, kOk,
         "application/octet-stream", "bytes " + huge_range + "/5368709120", huge_body, 1},
        {"end of 5 GiB", "huge.bin", 2, -int64_t(m2.size()), 0, kOk, "application/octet-stream",
         "bytes 5368709113-5368709119/5368709120", m2, 0},
    };
    for (const FileCase& c : cases)
    {
        check_file_case(tmp, c);
        check_head_case(tmp, c);
    }
}

// Early failures return their code and leave the response as it was:
// no header, nothing queued.
TEST(HttpFile, SendFileFailuresLeaveResponseUntouched)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "a.txt", "0123456789");
    write_file(tmp / "empty.txt", "");
    ASSERT_TRUE(std::filesystem::create_directory(tmp / "d"));

    const struct
    {
        const char* file;
        int64_t start;
        int64_t end;
        int code;
    } cases[] = {
        {"missing", 0, -1, morvel::StatusNotFound},
        {"d", 0, -1, morvel::StatusNotFound},
        {"a.txt", 5, 5, morvel::StatusFileRangeInvalid},
        {"a.txt", 7, 3, morvel::StatusFileRangeInvalid},
        {"a.txt", 0, -2, morvel::StatusFileRangeInvalid},
        {"empty.txt", 0, 0, morvel::StatusFileRangeInvalid},
        {"empty.txt", 1, -1, morvel::StatusFileRangeInvalid},
        {"empty.txt", 0, 5, morvel::StatusFileRangeInvalid},
        {"a.txt", 10, 20, morvel::StatusFileRangeInvalid},
        {"a.txt", -11, -1, morvel::StatusFileReadError},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.start) + " " +
                     std::to_string(c.end));
        int code = -1;
        size_t headers = 99;
        Reply r = answer_with([&](HttpResp* resp) {
            code = HttpFile::send_file(tmp / c.file, static_cast<size_t>(c.start),
                                       static_cast<size_t>(c.end), resp);
            headers = resp->headers.size();
            resp->String("handler");
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(headers, 0u);
        EXPECT_EQ(r.status_line, kOk);
        EXPECT_EQ(r.header("Content-Range"), kAbsent);
        EXPECT_EQ(r.body, "handler");
    }
}

TEST(HttpFile, ContentTypeReplacesEarlierValue)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "a.txt", "x");
    Reply r = answer_with([&](HttpResp* resp) {
        resp->headers["content-type"] = "text/html";
        resp->File(tmp / "a.txt");
    });
    // One line, under the name the map first got.
    EXPECT_EQ(r.count("Content-Type"), 1);
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.body, "x");
}

// Queued work runs in the order of the calls, after what the handler
// appended itself, and all of it goes into one body.
TEST(HttpFile, CallsKeepTheirOrderInOneBody)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string big = pattern(kLimit * 3, 5);
    write_file(tmp / "a.txt", "0123456789");
    write_file(tmp / "big.bin", big);
    Reply r = answer_with([&](HttpResp* resp) {
        resp->File(tmp / "a.txt", 0, 3);
        resp->Save(tmp / "saved.txt", std::string("content"), "[saved]");
        resp->File(tmp / "big.bin");
        resp->String("handler;");
        resp->File(tmp / "a.txt", -2);
        resp->Save(tmp / "second.txt", "x", "[second]");
    });
    EXPECT_EQ(r.status_line, kOk);
    EXPECT_TRUE(r.body == "handler;012[saved]" + big + "89[second]") << r.body.substr(0, 40);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.region_fds.size(), 1u);
    EXPECT_EQ(read_file(tmp / "saved.txt"), "content");
    EXPECT_EQ(read_file(tmp / "second.txt"), "x");
}

// Each of the response's six Save forms: the file gets the content, the
// body is the notify message (or nothing), the callback sees the write.
TEST(HttpFile, SaveFormsTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    using Args = std::vector<FileIOArgs>;
    const struct
    {
        const char* name;
        std::function<void(HttpResp*, const std::string&, Args*)> save;
        const char* body;
        bool has_func;
    } cases[] = {
        {"const",
         [](HttpResp* r, const std::string& dst, Args*) {
             const std::string content = "payload";
             r->Save(dst, content);
         },
         "", false},
        {"moved",
         [](HttpResp* r, const std::string& dst, Args*) { r->Save(dst, std::string("payload")); },
         "", false},
        {"const, notify",
         [](HttpResp* r, const std::string& dst, Args*) {
             const std::string content = "payload";
             r->Save(dst, content, "stored");
         },
         "stored", false},
        {"moved, notify",
         [](HttpResp* r, const std::string& dst, Args*) {
             r->Save(dst, std::string("payload"), "stored");
         },
         "stored", false},
        {"const, func",
         [](HttpResp* r, const std::string& dst, Args* seen) {
             const std::string content = "payload";
             r->Save(dst, content, [seen](const FileIOArgs* a) { seen->push_back(*a); });
         },
         "", true},
        {"moved, func",
         [](HttpResp* r, const std::string& dst, Args* seen) {
             r->Save(dst, std::string("payload"),
                     [seen](const FileIOArgs* a) { seen->push_back(*a); });
         },
         "", true},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dst = tmp / ("f" + std::to_string(i++));
        Args seen;
        Reply r = answer_with([&](HttpResp* resp) { c.save(resp, dst, &seen); });
        EXPECT_EQ(r.status_line, kOk);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(read_file(dst), "payload");
        ASSERT_EQ(seen.size(), c.has_func ? 1u : 0u);
        if (c.has_func)
        {
            EXPECT_EQ(seen[0].count, 7u);
            EXPECT_EQ(seen[0].offset, 0);
        }
    }
}

// The caller's callback runs first, on success and failure alike, and sees
// the write: the bytes in place, their count, offset 0.
TEST(HttpFile, SaveOutcomeTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "long.txt", "0123456789abcdefghij");
    write_file(tmp / "long2.txt", "0123456789");
    ASSERT_TRUE(std::filesystem::create_directory(tmp / "dir"));

    const struct
    {
        const char* name;
        const char* dst;
        std::string content;
        const char* notify;
        const char* status_line;
        const char* body;
        bool exists_after;
    } cases[] = {
        {"new file", "new.txt", "hello", "", kOk, "", true},
        {"shorter over longer", "long.txt", "abc", "saved", kOk, "saved", true},
        {"empty over longer", "long2.txt", "", "emptied", kOk, "emptied", true},
        {"binary", "bin.dat", std::string("a\0b\r\n", 5), "ok", kOk, "ok", true},
        {"missing parent", "nodir/f.txt", "x", "not sent", k503, kWriteErrorBody, false},
        {"onto a directory", "dir", "x", "not sent", k503, kWriteErrorBody, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dst = tmp / c.dst;
        int calls = 0;
        FileIOArgs seen{};
        std::string seen_bytes;
        std::string status_then = "unset";
        Reply r = answer_with([&](HttpResp* resp) {
            HttpFile::save_file(dst, c.content, resp, c.notify, [&, resp](const FileIOArgs* a) {
                ++calls;
                seen = *a;
                if (a->buf)
                    seen_bytes.assign(static_cast<const char*>(a->buf), a->count);
                const char* code = resp->get_status_code();
                status_then = code ? code : "";
            });
        });
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.count, c.content.size());
        EXPECT_EQ(seen.offset, 0);
        EXPECT_EQ(seen_bytes, c.content);
        // Nothing had been done to the reply yet.
        EXPECT_EQ(status_then, "");
        EXPECT_EQ(std::filesystem::exists(dst), c.exists_after);
        if (std::string(c.status_line) == kOk)
        {
            EXPECT_EQ(read_file(dst), c.content);
        }
    }
}

// A write cut short by the file size limit is a failure, not a success
// with fewer bytes, and leaves the file as it was.
TEST(HttpFile, ShortWriteIsWriteError)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string content = pattern(64 * 1024);
    const rlim_t limit = 4096;

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_TRUE(old_limit.rlim_max == RLIM_INFINITY || old_limit.rlim_max > limit);
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    write_file(tmp / "cut.bin", "old content");
    size_t seen_count = 0;
    Reply r = answer_with([&](HttpResp* resp) {
        HttpFile::save_file(tmp / "cut.bin", content, resp, "not sent",
                            [&seen_count](const FileIOArgs* a) { seen_count = a->count; });
    });

    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);

    EXPECT_EQ(r.status_line, k503);
    EXPECT_EQ(r.body, kWriteErrorBody);
    EXPECT_EQ(seen_count, content.size());
    EXPECT_EQ(read_file(tmp / "cut.bin"), "old content");
    // Nothing but the file: the cut replacement is gone.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp / ""))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

namespace
{

// Descriptors of this process open on something under dir (deleted files
// too: their link reads "<path> (deleted)").
int fds_under(const std::string& dir)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        char link[PATH_MAX];
        ssize_t len = readlink(e.path().c_str(), link, sizeof link - 1);
        if (len > 0 && std::string(link, static_cast<size_t>(len)).rfind(dir, 0) == 0)
            ++n;
    }
    return n;
}

}  // namespace

// A larger file's descriptor is kept for the next replies, which neither
// open nor read it; the same path naming another file, or none, drops it.
TEST(HttpFile, LargeFileDescriptorKeptWhileThePathNamesIt)
{
    using morvel::detail::FileCache;
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp / "";
    const std::string big = pattern(std::max<size_t>(kLimit * 3, 256 * 1024), 7);
    write_file(tmp / "big.bin", big);
    FileCache::instance().clear();

    auto fetch = [&](int64_t start, int64_t end) {
        return answer_with([&](HttpResp* resp) { resp->File(tmp / "big.bin", start, end); });
    };
    Reply r = fetch(0, -1);
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(fds_under(dir), 1);  // in the cache
    const size_t hits = FileCache::instance().hits();
    r = fetch(0, -1);
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(r.region_fds.size(), 1u);
    r = fetch(100000, 104000);  // a short range, read from the kept descriptor
    EXPECT_EQ(r.body, big.substr(100000, 4000));
    EXPECT_EQ(r.header("Content-Range"), "bytes 100000-103999/" + std::to_string(big.size()));
    EXPECT_EQ(FileCache::instance().hits(), hits + 2);
    EXPECT_EQ(fds_under(dir), 1);

    // Another file under the name: its bytes, and the old descriptor closed.
    const std::string other = pattern(kLimit * 2, 9);
    write_file(tmp / "new.bin", other);
    ASSERT_EQ(rename((tmp / "new.bin").c_str(), (tmp / "big.bin").c_str()), 0);
    r = fetch(0, -1);
    EXPECT_TRUE(r.body == other);
    EXPECT_EQ(fds_under(dir), 1);

    // Gone: not found, and nothing holds the deleted file open.
    ASSERT_EQ(unlink((tmp / "big.bin").c_str()), 0);
    r = fetch(0, -1);
    EXPECT_EQ(r.status_line, k404);
    EXPECT_EQ(fds_under(dir), 0);
}
