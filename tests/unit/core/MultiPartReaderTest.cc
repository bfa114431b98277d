#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/HttpContent.h"

using namespace morvel;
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

std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "")
{
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers + "\r\n" +
           content + "\r\n";
}

const std::string k_end = "--XyZ--\r\n";

// Feeds body in pieces of `piece` bytes, then finishes; the first failure.
MultiPartReader::Result read_in_pieces(MultiPartReader& reader, const std::string& body,
                                       size_t piece)
{
    for (size_t at = 0; at < body.size(); at += piece)
    {
        MultiPartReader::Result r =
            reader.feed(body.data() + at, std::min(piece, body.size() - at));
        if (r != MultiPartReader::OK)
            return r;
    }
    return reader.finish();
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// What one part is expected to be.
struct Want
{
    std::string name;
    std::string filename;
    bool is_file;
    std::string content_type;  // "" for none
    std::string content;
};

}  // namespace

TEST(MultiPartReader, ReadsEveryPartInAnyPieces)
{
    const std::string big = random_bytes(200 * 1024 + 17, 5);
    struct Case
    {
        const char* what;
        std::string body;
        std::vector<Want> parts;
    } cases[] = {
        // what, body, parts in order
        {"text and file",
         part("form-data; name=\"a\"", "1") +
             part("form-data; name=\"f\"; filename=\"t.txt\"", "hello",
                  "Content-Type: text/plain\r\n") +
             k_end,
         {{"a", "", false, "", "1"}, {"f", "t.txt", true, "text/plain", "hello"}}},
        {"large binary file across blocks",
         part("form-data; name=\"up\"; filename=\"b.bin\"", big,
              "Content-Type: application/octet-stream\r\n") +
             k_end,
         {{"up", "b.bin", true, "application/octet-stream", big}}},
        {"empty file, nameless part, data like a delimiter",
         part("form-data; name=\"e\"; filename=\"\"", "") + part("form-data", "anon") +
             part("form-data; name=\"d\"", "x\r\n--XyQ\r\n-") + k_end,
         {{"e", "", true, "", ""},
          {"", "", false, "", "anon"},
          {"d", "", false, "", "x\r\n--XyQ\r\n-"}}},
        {"several files under one name",
         part("form-data; name=\"up\"; filename=\"1\"", "one") +
             part("form-data; name=\"up\"; filename=\"2\"", "two") +
             part("form-data; name=\"up\"; filename=\"3\"", "three") + k_end,
         {{"up", "1", true, "", "one"},
          {"up", "2", true, "", "two"},
          {"up", "3", true, "", "three"}}},
        {"no final CRLF, epilogue ignored",
         part("form-data; name=\"a\"", "1") + "--XyZ--" + "epilogue",
         {{"a", "", false, "", "1"}}},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(7), c.body.size()})
        {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            TempDir dir;
            ASSERT_TRUE(dir.ok());
            MultiPartReader reader("XyZ", dir.path());
            ASSERT_EQ(read_in_pieces(reader, c.body, piece), MultiPartReader::OK);
            const std::vector<FormPart>& parts = reader.parts();
            ASSERT_EQ(parts.size(), c.parts.size());
            for (size_t i = 0; i < parts.size(); ++i)
            {
                SCOPED_TRACE("part " + std::to_string(i));
                const Want& w = c.parts[i];
                EXPECT_EQ(parts[i].name, w.name);
                EXPECT_EQ(parts[i].filename, w.filename);
                EXPECT_EQ(parts[i].is_file, w.is_file);
                const std::string* type = parts[i].header("content-type");
                EXPECT_EQ(type ? *type : std::string(), w.content_type);
                EXPECT_EQ(parts[i].headers.size(), w.content_type.empty() ? 1u : 2u);
                // Files in the directory's temporary files, text in memory.
                EXPECT_EQ(parts[i].fd >= 0, w.is_file);
                EXPECT_EQ(parts[i].size, w.content.size());
                std::string content;
                ASSERT_EQ(parts[i].content(&content), 0);
                EXPECT_TRUE(content == w.content);
            }
            // The Form of the parts is what the in-memory reader gives.
            MultiPartForm form;
            form.set_boundary("XyZ");
            EXPECT_EQ(reader.to_form(), form.parse_multipart(c.body));
        }
}

TEST(MultiPartReader, LimitsHoldAtOneByteEitherSide)
{
    const std::string file = random_bytes(100000, 6);
    const std::string head =
        "Content-Disposition: form-data; name=\"b\"\r\nX-Note: the longest header block\r\n\r\n";
    const std::string body = part("form-data; name=\"a\"", "12345") + "--XyZ\r\n" + head +
                             "678\r\n" + part("form-data; name=\"f\"; filename=\"f\"", file) +
                             k_end;
    const std::string disposition = "Content-Disposition";
    const size_t kept_headers = 3 * disposition.size() + strlen("form-data; name=\"a\"") +
                                strlen("form-data; name=\"b\"") + strlen("X-Note") +
                                strlen("the longest header block") +
                                strlen("form-data; name=\"f\"; filename=\"f\"");
    struct Case
    {
        const char* what;
        void (*set)(MultiPartLimits&, uint64_t);
        uint64_t at;  // the least value that takes the body
        MultiPartReader::Result below;
    } cases[] = {
        // what, limit, least value that passes, result one below
        {"parts", [](MultiPartLimits& l, uint64_t v) { l.max_parts = v; }, 3,
         MultiPartReader::TOO_MANY_PARTS},
        {"header bytes", [](MultiPartLimits& l, uint64_t v) { l.max_header_bytes = v; },
         head.size(), MultiPartReader::HEADERS_TOO_LARGE},
        // The headers' names and values and the text fields' 5 and 3 bytes;
        // the file is not in memory.
        {"memory", [](MultiPartLimits& l, uint64_t v) { l.max_memory_bytes = v; }, kept_headers + 8,
         MultiPartReader::MEMORY_TOO_LARGE},
        {"body", [](MultiPartLimits& l, uint64_t v) { l.max_body_bytes = v; }, body.size(),
         MultiPartReader::BODY_TOO_LARGE},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(7), body.size()})
        {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            TempDir dir;
            ASSERT_TRUE(dir.ok());
            MultiPartLimits limits;
            c.set(limits, c.at);
            MultiPartReader fits("XyZ", dir.path(), limits);
            EXPECT_EQ(read_in_pieces(fits, body, piece), MultiPartReader::OK);
            EXPECT_EQ(fits.parts().size(), 3u);
            c.set(limits, c.at - 1);
            MultiPartReader over("XyZ", dir.path(), limits);
            EXPECT_EQ(read_in_pieces(over, body, piece), c.below);
            EXPECT_EQ(over.finish(), c.below);  // sticks
        }
}

TEST(MultiPartReader, EndlessPartHeadersStopAtTheLimit)
{
    // One part's headers without end, in lines a caller never sees as
    // headers (":" alone) and in ordinary ones: refused after the limit,
    // not at the end of the body.
    for (const std::string& line : {std::string(":\r\n"), std::string("X-A: b\r\n")})
    {
        SCOPED_TRACE(line);
        MultiPartLimits limits;
        limits.max_header_bytes = 4096;
        MultiPartReader reader("XyZ", "", limits);
        ASSERT_EQ(reader.feed("--XyZ\r\n", 7), MultiPartReader::OK);
        std::string lines;
        while (lines.size() < 1000)
            lines += line;
        size_t fed = 0;
        MultiPartReader::Result r = MultiPartReader::OK;
        for (int i = 0; i < 100000 && r == MultiPartReader::OK; ++i)
        {
            r = reader.feed(lines.data(), lines.size());
            fed += lines.size();
        }
        EXPECT_EQ(r, MultiPartReader::HEADERS_TOO_LARGE);
        EXPECT_LE(fed, limits.max_header_bytes + lines.size());
    }
}

TEST(MultiPartReader, MalformedBodiesAreErrors)
{
    const std::string good = part("form-data; name=\"a\"", "1");
    struct Case
    {
        const char* what;
        std::string boundary;
        std::string body;
        MultiPartReader::Result result;
        size_t parts;  // complete before the failure
    } cases[] = {
        // what, boundary, body, result, parts kept
        {"text before the first delimiter", "XyZ", "x" + good + k_end, MultiPartReader::MALFORMED,
         0},
        {"other boundary", "XyQ", good + k_end, MultiPartReader::MALFORMED, 0},
        {"empty boundary", "", good + k_end, MultiPartReader::MALFORMED, 0},
        {"header line without colon", "XyZ", good + "--XyZ\r\nbroken\r\n\r\n2\r\n" + k_end,
         MultiPartReader::MALFORMED, 1},
        {"blank after a delimiter", "XyZ", good + "--XyZ \r\n" + good.substr(7) + k_end,
         MultiPartReader::MALFORMED, 1},
        {"body ends inside a part", "XyZ",
         good + "--XyZ\r\nContent-Disposition: form-data\r\n\r\n2", MultiPartReader::INCOMPLETE, 1},
        {"no closing delimiter", "XyZ", good, MultiPartReader::INCOMPLETE, 0},
        {"empty body", "XyZ", "", MultiPartReader::INCOMPLETE, 0},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(7), std::max<size_t>(c.body.size(), 1)})
        {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            MultiPartReader reader(c.boundary, "");
            EXPECT_EQ(read_in_pieces(reader, c.body, piece), c.result);
            EXPECT_EQ(reader.parts().size(), c.parts);
            EXPECT_EQ(reader.feed(good.data(), good.size()), c.result);  // sticks
        }
}

TEST(MultiPartReader, FileErrorsCarryErrno)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    MultiPartReader reader("XyZ", dir / "missing");
    std::string body = part("form-data; name=\"a\"", "1") +
                       part("form-data; name=\"f\"; filename=\"f\"", "data") + k_end;
    EXPECT_EQ(read_in_pieces(reader, body, body.size()), MultiPartReader::FILE_ERROR);
    EXPECT_EQ(reader.file_errno(), ENOENT);
    EXPECT_EQ(reader.parts().size(), 1u);
}

TEST(MultiPartReader, NoDescriptorLeftAfterDestruction)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    size_t before = open_descriptors();
    ASSERT_GT(before, 0u);
    std::string files;
    for (int i = 0; i < 5; ++i)
        files += part("form-data; name=\"f\"; filename=\"" + std::to_string(i) + "\"",
                      random_bytes(70000, static_cast<unsigned>(i)));
    {
        // Complete parts, one taken out of the reader and destroyed first.
        MultiPartReader reader("XyZ", dir.path());
        ASSERT_EQ(read_in_pieces(reader, files + k_end, 4096), MultiPartReader::OK);
        EXPECT_EQ(open_descriptors(), before + 5);
        FormPart taken = std::move(reader.parts()[0]);
        EXPECT_EQ(reader.parts()[0].fd, -1);
        EXPECT_GE(taken.fd, 0);
    }
    EXPECT_EQ(open_descriptors(), before);
    {
        // A failure inside a file part drops that part's file at once.
        MultiPartLimits limits;
        limits.max_body_bytes = files.size() - 100;
        MultiPartReader reader("XyZ", dir.path(), limits);
        EXPECT_EQ(read_in_pieces(reader, files + k_end, 4096), MultiPartReader::BODY_TOO_LARGE);
        EXPECT_EQ(open_descriptors(), before + 4);
    }
    EXPECT_EQ(open_descriptors(), before);
    {
        // An unfinished body.
        MultiPartReader reader("XyZ", dir.path());
        std::string cut = files.substr(0, files.size() - 10);
        EXPECT_EQ(reader.feed(cut.data(), cut.size()), MultiPartReader::OK);
    }
    EXPECT_EQ(open_descriptors(), before);
}
