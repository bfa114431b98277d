// HttpResp::String with a MultiPartEncoder through the real server task
// and pipeline (TestClient), with real files in a temporary directory:
// the body byte for byte, the Content-Type header, files that cannot be
// used, and the three forms of the call.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "TempDir.h"
#include "core/HttpContent.h"
#include "core/HttpMsg.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServer;
using morvel::HttpServerTask;
using morvel::MultiPartEncoder;
using morvel_test::ProcRunner;
using morvel_test::Reply;

using morvel_test::TempDir;

namespace
{

const std::string kDefaultBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Bytes that differ from position to position, with NULs, CR, LF and
// dashes among them, so that a shifted or cut copy shows.
std::string pattern(size_t n, size_t seed)
{
    static const char extra[] = {'\0', '\r', '\n', '-'};
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (i + seed) % 11 < 4 ? extra[(i + seed) % 11]
                                   : static_cast<char>('A' + (i * 7 + seed + i / 251) % 53);
    return s;
}

// The parts as the document of a multipart body lays them out, written
// out by hand here.
std::string param_part(const std::string& b, const std::string& name, const std::string& value)
{
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}
std::string file_part(const std::string& b, const std::string& field, const std::string& filename,
                      const std::string& type, const std::string& data)
{
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
           filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data;
}
// Parts separated by CRLF, then the closing delimiter.
std::string body_of(const std::string& b, const std::vector<std::string>& parts)
{
    std::string body;
    for (size_t i = 0; i < parts.size(); ++i)
        body += (i ? "\r\n" : "") + parts[i];
    return body + "\r\n--" + b + "--\r\n";
}

// The reply of GET / after `answer` has filled the response.
Reply answer_with(const std::function<void(HttpResp*)>& answer)
{
    ProcRunner runner([&answer](HttpServerTask* task) { answer(task->get_resp()); });
    return runner.run(morvel_test::get("/"));
}

void expect_multipart_reply(const Reply& r, const std::string& boundary, const std::string& body)
{
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(r.count("Content-Type"), 1);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(r.body == body) << "body:\n" << r.body << "\nexpected:\n" << body;
}

}  // namespace

// Two parameters and one file, the body written out in full.
TEST(MultiPartReply, ParametersAndFileLiteral)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(std::filesystem::create_directory(tmp / "docs"));
    write_file(tmp / "docs/note.txt", "hello\r\nworld");

    MultiPartEncoder enc;
    enc.set_boundary("XyZ");
    enc.add_param("name", "Ann");
    enc.add_param("city", "Oslo");
    enc.add_file("upload", tmp / "docs/note.txt");
    Reply r = answer_with([&enc](HttpResp* resp) { resp->String(enc); });

    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"name\"\r\n"
        "\r\n"
        "Ann\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"city\"\r\n"
        "\r\n"
        "Oslo\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"upload\"; filename=\"note.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "hello\r\nworld\r\n"
        "--XyZ--\r\n";
    expect_multipart_reply(r, "XyZ", body);

    // The framework's own reader gets the parts back.
    morvel::MultiPartForm form;
    form.set_boundary("XyZ");
    morvel::Form parts = form.parse_multipart(r.body);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["name"], std::make_pair(std::string(), std::string("Ann")));
    EXPECT_EQ(parts["city"], std::make_pair(std::string(), std::string("Oslo")));
    EXPECT_EQ(parts["upload"],
              std::make_pair(std::string("note.txt"), std::string("hello\r\nworld")));
}

TEST(MultiPartReply, BodyTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(std::filesystem::create_directories(tmp / "deep/er"));
    ASSERT_TRUE(std::filesystem::create_directory(tmp / "dir.txt"));
    const std::string a = "alpha\n";
    const std::string png = pattern(300, 1);
    const std::string big = pattern(300 * 1024 + 7, 2);  // past the file sender's memory limit
    write_file(tmp / "a.txt", a);
    write_file(tmp / "deep/er/b.png", png);
    write_file(tmp / "big.bin", big);
    write_file(tmp / "data.xyz", "xyz");
    write_file(tmp / "noext", "plain");
    write_file(tmp / "trail.", "dot");
    write_file(tmp / "empty.json", "");
    write_file(tmp / "c.jpg", "jpeg bytes");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case
    {
        const char* name;
        std::string boundary;  // empty: the encoder's default
        Pairs params;
        Pairs files;  // field name, path under tmp
        std::vector<std::string> parts;
        std::vector<std::string> stderr_lines;
    };
    const std::string B = kDefaultBoundary;
    const Case cases[] = {
        {"no parts", "", {}, {}, {}, {}},
        {"no parts, own boundary", "b0", {}, {}, {}, {}},
        {"parameters only",
         "",
         {{"a", "1"}, {"b", "two words"}, {"a", "again"}},
         {},
         {param_part(B, "a", "1"), param_part(B, "b", "two words"), param_part(B, "a", "again")},
         {}},
        {"empty parameter value", "", {{"empty", ""}}, {}, {param_part(B, "empty", "")}, {}},
        // The first file part starts with the delimiter, no CRLF before it.
        {"files only",
         "",
         {},
         {{"f1", "a.txt"}, {"f2", "deep/er/b.png"}, {"f3", "big.bin"}},
         {file_part(B, "f1", "a.txt", "text/plain", a),
          file_part(B, "f2", "b.png", "image/png", png),
          file_part(B, "f3", "big.bin", "application/octet-stream", big)},
         {}},
        {"parameters and files",
         "sep",
         {{"p", "v"}},
         {{"f", "a.txt"}, {"g", "c.jpg"}},
         {param_part("sep", "p", "v"), file_part("sep", "f", "a.txt", "text/plain", a),
          file_part("sep", "g", "c.jpg", "image/jpeg", "jpeg bytes")},
         {}},
        // Suffixes the content-type table does not know give an empty type.
        {"unmapped suffixes",
         "",
         {},
         {{"x", "data.xyz"}, {"n", "noext"}, {"t", "trail."}},
         {file_part(B, "x", "data.xyz", "", "xyz"), file_part(B, "n", "noext", "", "plain"),
          file_part(B, "t", "trail.", "", "dot")},
         {}},
        {"empty file",
         "",
         {{"p", "v"}},
         {{"e", "empty.json"}},
         {param_part(B, "p", "v"), file_part(B, "e", "empty.json", "application/json", "")},
         {}},
        {"the same file twice",
         "",
         {},
         {{"one", "a.txt"}, {"two", "a.txt"}},
         {file_part(B, "one", "a.txt", "text/plain", a),
          file_part(B, "two", "a.txt", "text/plain", a)},
         {}},
        // Left out with a message; the others keep their order.
        {"missing file and directory among others",
         "",
         {{"p", "v"}},
         {{"m0", "missing-first.txt"},
          {"f", "a.txt"},
          {"d", "dir.txt"},
          {"g", "deep/er/b.png"},
          {"m1", "missing-last.txt"}},
         {param_part(B, "p", "v"), file_part(B, "f", "a.txt", "text/plain", a),
          file_part(B, "g", "b.png", "image/png", png)},
         {"[Error] Not a File : " + (tmp / "missing-first.txt") + "\n",
          "[Error] Not a File : " + (tmp / "dir.txt") + "\n",
          "[Error] Not a File : " + (tmp / "missing-last.txt") + "\n"}},
        {"no file usable, with parameters",
         "",
         {{"p", "v"}},
         {{"m", "missing.txt"}, {"d", "deep"}},
         {param_part(B, "p", "v")},
         {"[Error] Not a File : " + (tmp / "missing.txt") + "\n",
          "[Error] Not a File : " + (tmp / "deep") + "\n"}},
        {"no file usable, no parameters",
         "",
         {},
         {{"m", "missing.txt"}},
         {},
         {"[Error] Not a File : " + (tmp / "missing.txt") + "\n"}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MultiPartEncoder enc;
        if (!c.boundary.empty())
            enc.set_boundary(c.boundary);
        for (const auto& p : c.params)
            enc.add_param(p.first, p.second);
        for (const auto& f : c.files)
            enc.add_file(f.first, tmp / f.second);

        testing::internal::CaptureStderr();
        Reply r = answer_with([&enc](HttpResp* resp) {
            resp->headers["Content-Type"] = "text/plain";
            resp->String(enc);
        });
        std::string err = testing::internal::GetCapturedStderr();

        const std::string& b = c.boundary.empty() ? B : c.boundary;
        expect_multipart_reply(r, b, body_of(b, c.parts));
        std::string want_err;
        for (const std::string& line : c.stderr_lines)
            want_err += line;
        EXPECT_EQ(err, want_err);
    }
}

// A file that goes away between the call and its read: no part for it,
// a message, and the body is still closed, also when it was the last read.
TEST(MultiPartReply, ReadFailureTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    struct Case
    {
        const char* name;
        bool with_param;
        std::vector<std::string> files;
        std::vector<std::string> removed;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"middle", true, {"1.txt", "2.txt", "3.txt"}, {"2.txt"}, {"1.txt", "3.txt"}},
        {"last, closing the body", true, {"1.txt", "2.txt"}, {"2.txt"}, {"1.txt"}},
        {"only", false, {"1.txt"}, {"1.txt"}, {}},
        // Parts after a failed first read start with CRLF like every later
        // part: before the first delimiter it is preamble.
        {"first, no parameters", false, {"1.txt", "2.txt"}, {"1.txt"}, {"2.txt"}},
    };
    const std::string B = kDefaultBoundary;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MultiPartEncoder enc;
        if (c.with_param)
            enc.add_param("p", "v");
        for (const std::string& f : c.files)
        {
            write_file(tmp / f, "content of " + f);
            enc.add_file("field-" + f, tmp / f);
        }

        testing::internal::CaptureStderr();
        Reply r = answer_with([&](HttpResp* resp) {
            resp->String(enc);
            for (const std::string& f : c.removed)
                ASSERT_EQ(unlink((tmp / f).c_str()), 0);
        });
        std::string err = testing::internal::GetCapturedStderr();

        std::string body = c.with_param ? param_part(B, "p", "v") : "";
        bool first = !c.with_param;
        for (const std::string& f : c.files)
        {
            bool kept = std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end();
            if (kept)
                body += (first && f == c.files.front() ? "" : "\r\n") +
                        file_part(B, "field-" + f, f, "text/plain", "content of " + f);
        }
        body += "\r\n--" + B + "--\r\n";
        expect_multipart_reply(r, B, body);

        std::string want_err;
        for (const std::string& f : c.removed)
            want_err += "Read " + (tmp / f) + " Error\n";
        EXPECT_EQ(err, want_err);
        for (const std::string& f : c.files)
            std::filesystem::remove(tmp / f);
    }
}

// All three forms give the same reply; the copying ones leave their
// argument as it was, the pointer form takes the encoder over (the leak
// checker sees it freed).
TEST(MultiPartReply, CallFormsTable)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "a.txt", "file a");
    const std::string b = "form-boundary";
    auto make = [&] {
        MultiPartEncoder enc;
        enc.set_boundary(b);
        enc.add_param("k", "v");
        enc.add_file("f", tmp / "a.txt");
        return enc;
    };
    const std::string body =
        body_of(b, {param_part(b, "k", "v"), file_part(b, "f", "a.txt", "text/plain", "file a")});

    enum CallForm
    {
        kPointer,
        kRvalue,
        kConstRef
    };
    const std::pair<const char*, CallForm> forms[] = {
        {"pointer", kPointer}, {"rvalue", kRvalue}, {"const reference", kConstRef}};
    for (const auto& form : forms)
    {
        SCOPED_TRACE(form.first);
        MultiPartEncoder arg = make();
        Reply r = answer_with([&](HttpResp* resp) {
            switch (form.second)
            {
            case kPointer:
                resp->String(new MultiPartEncoder(make()));
                break;
            case kRvalue:
                resp->String(std::move(arg));
                break;
            case kConstRef:
                resp->String(static_cast<const MultiPartEncoder&>(arg));
                break;
            }
        });
        expect_multipart_reply(r, b, body);
        // Unchanged after the call (the rvalue form copies too).
        EXPECT_EQ(arg.boundary(), b);
        EXPECT_EQ(arg.params(), make().params());
        EXPECT_EQ(arg.files(), make().files());
    }
}

// A handler on a compute queue: the reads are queued behind it on the same
// series and the reply carries the whole body.
TEST(MultiPartReply, FromComputeQueueHandler)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "x.css", "body{}");
    write_file(tmp / "y.html", "<p>");
    HttpServer server;
    server.GET("/mp", 3, [&tmp](const HttpReq* req, HttpResp* resp) {
        MultiPartEncoder enc;
        enc.add_param("who", req->query("who"));
        enc.add_file("style", tmp / "x.css");
        enc.add_file("page", tmp / "y.html");
        resp->String(std::move(enc));
    });
    Reply r = morvel_test::send(server, morvel_test::get("/mp?who=me"));
    const std::string B = kDefaultBoundary;
    expect_multipart_reply(r, B,
                           body_of(B, {param_part(B, "who", "me"),
                                       file_part(B, "style", "x.css", "text/css", "body{}"),
                                       file_part(B, "page", "y.html", "text/html", "<p>")}));
}

// Each body keeps its own parts: a second multipart body on the same
// response, and a series context the handler sets afterwards, change
// nothing in the first (the reply then carries both bodies, in order).
TEST(MultiPartReply, BodiesKeepTheirOwnParts)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    write_file(tmp / "a.txt", "AAA");
    write_file(tmp / "b.txt", "BBB");

    MultiPartEncoder first;
    first.set_boundary("one");
    first.add_file("fa", tmp / "a.txt");
    MultiPartEncoder second;
    second.set_boundary("two");
    second.add_file("fb", tmp / "b.txt");
    std::string app_context = "the application's";
    Reply r = answer_with([&](HttpResp* resp) {
        resp->String(first);
        resp->String(second);
        series_of(morvel::task_of(resp))->set_context(&app_context);
    });

    const std::string body = "--one\r\n"
                             "Content-Disposition: form-data; name=\"fa\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "AAA\r\n"
                             "--one--\r\n"
                             "--two\r\n"
                             "Content-Disposition: form-data; name=\"fb\"; filename=\"b.txt\"\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "BBB\r\n"
                             "--two--\r\n";
    EXPECT_TRUE(r.body == body) << "body:\n" << r.body;
    EXPECT_EQ(app_context, "the application's");
}
