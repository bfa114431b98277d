#include "core/HttpMsg.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ProcRunner.h"
#include "base/Compress.h"
#include "base/ErrorCode.h"
#include "base/Json.h"

using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel_test::ProcRunner;
using morvel_test::Reply;

namespace
{

// The reply of GET / after `answer` has filled the response.
Reply answer_with(const std::function<void(HttpResp*)>& answer)
{
    ProcRunner runner([&answer](HttpServerTask* task) { answer(task->get_resp()); });
    return runner.run(morvel_test::get("/"));
}

std::string gzipped(const std::string& text)
{
    std::string out;
    morvel::Compressor::gzip(&text, &out);
    return out;
}

std::string gunzip(const std::string& data)
{
    // A failed inflate is reported but does not stop the test, so the caller still compares
    // whatever reached `out`.
    std::string out;
    EXPECT_EQ(morvel::Compressor::ungzip(&data, &out), 0);
    return out;
}

}  // namespace

TEST(HttpResp, ErrorReplyTable)
{
    struct Case
    {
        int code;
        const char* errmsg;
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {morvel::StatusRouteNotFound, "GET /x", "HTTP/1.1 404 Not Found",
         R"({"errmsg":"Route Not Found : GET /x"})"},
        {morvel::StatusOK, "", "HTTP/1.1 503 Service Unavailable", R"({"errmsg":"OK"})"},
        {morvel::StatusNotFound, "", "HTTP/1.1 404 Not Found", R"({"errmsg":"404 Not Found"})"},
        // A message with '%' or '+' has the whole text decoded.
        {morvel::StatusRouteVerbNotImplment, "POST /a%20b", "HTTP/1.1 405 Method Not Allowed",
         R"({"errmsg":"Route Http Method not implement : POST /a b"})"},
        {morvel::StatusRouteNotFound, "GET /a+b", "HTTP/1.1 404 Not Found",
         R"({"errmsg":"Route Not Found : GET /a b"})"},
        {morvel::StatusFileWriteError, "", "HTTP/1.1 503 Service Unavailable",
         R"({"errmsg":"File Write Error"})"},
        {morvel::StatusJsonInvalid, "x\"y\\z", "HTTP/1.1 503 Service Unavailable",
         R"({"errmsg":"Invalid Json Syntax : x\"y\\z"})"},
        {1000, "", "HTTP/1.1 503 Service Unavailable", R"({"errmsg":"unknown"})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        Reply r = answer_with([&c](HttpResp* resp) { resp->Error(c.code, c.errmsg); });
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

// Request bytes that are not UTF-8 (also after decoding) reach the error
// text; the reply stays valid JSON instead of an exception.
TEST(HttpResp, ErrorWithInvalidUtf8StaysValidJson)
{
    // The '%' gets the text decoded, so "%FF%FE" becomes the bytes 0xFF 0xFE, which cannot occur
    // in UTF-8 and on which a strict nlohmann dump throws.
    Reply r = answer_with(
        [](HttpResp* resp) { resp->Error(morvel::StatusRouteNotFound, "GET /%FF%FE"); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    // Has to be an ASSERT: parse on the next line would throw on invalid text.
    ASSERT_TRUE(nlohmann::json::accept(r.body)) << r.body;
    std::string text = nlohmann::json::parse(r.body)["errmsg"];
    // Only the start is compared, leaving open how the two bad bytes are shown; rfind from
    // position 0 can match nowhere else.
    EXPECT_EQ(text.rfind("Route Not Found : GET /", 0), 0u);
}

TEST(HttpResp, StringAppendsInCallOrder)
{
    Reply r = answer_with([](HttpResp* resp) {
        // An lvalue, a temporary, an empty literal and a large string must add up to 100002 bytes.
        const std::string a = "a";
        resp->String(a);
        resp->String(std::string("b"));
        resp->String("");
        resp->String(std::string(100000, 'c'));
    });
    EXPECT_EQ(r.body, "ab" + std::string(100000, 'c'));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(HttpResp, MovedStringIsTakenOver)
{
    std::string left;
    Reply r = answer_with([&left](HttpResp* resp) {
        std::string body(5000, 'x');
        resp->String(std::move(body));
        // The moved-from string is read on purpose: had String copied the 5000 characters, `left`
        // would hold them too.
        left = body;
    });
    EXPECT_EQ(r.body, std::string(5000, 'x'));
    EXPECT_TRUE(left.empty());
}

TEST(HttpResp, GzipCompressesEachStringAfterSetCompress)
{
    Reply r = answer_with([](HttpResp* resp) {
        resp->set_compress(morvel::Compress::GZIP);
        resp->String("hello ");
        resp->String(std::string("world"));
    });
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    // Two gzip members back to back; inflating stops after the first.
    EXPECT_EQ(gunzip(r.body), "hello ");
    EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
}

TEST(HttpResp, CompressionTable)
{
    struct Case
    {
        const char* name;
        std::function<void(HttpResp*)> answer;
        std::string body;  // as sent
        const char* encoding;
    };
    const Case cases[] = {
        {"before set_compress: the first gzip member",
         [](HttpResp* r) {
             r->String("x");
             r->set_compress(morvel::Compress::GZIP);
         },
         gzipped("x"), "gzip"},
        {"empty text",
         [](HttpResp* r) {
             r->set_compress(morvel::Compress::GZIP);
             r->String("");
         },
         "", "gzip"},
        {"unsupported coding",
         [](HttpResp* r) {
             r->headers["Content-Encoding"] = "br";
             r->String("x");
         },
         "x", "br"},
        {"unknown method",
         [](HttpResp* r) {
             r->set_compress(static_cast<morvel::Compress>(1));
             r->String("x");
         },
         "x", "unsupport compression"},
        {"handler's own header, any case",
         [](HttpResp* r) {
             r->headers["content-encoding"] = "gzip";
             r->String(std::string());
         },
         "", "gzip"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reply r = answer_with(c.answer);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.count("Content-Encoding"), 1);
        for (const auto& h : r.headers)
        {
            if (strcasecmp(h.first.c_str(), "Content-Encoding") == 0)
            {
                EXPECT_EQ(h.second, c.encoding);
            }
        }
    }
}

TEST(HttpResp, JsonTextIsSentAsGiven)
{
    // The extra blanks and the order of b before a would not survive parsing and dumping, so an
    // equal body shows the text was not rewritten.
    const std::string text = "{ \"b\" : 1,  \"a\" : [ ] }";
    Reply r = answer_with([&text](HttpResp* resp) { resp->Json(text); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, text);

    // Cut-off text fails the syntax check and becomes an error reply without a detail part.
    Reply bad = answer_with([](HttpResp* resp) { resp->Json(std::string("{\"a\":")); });
    EXPECT_EQ(bad.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(bad.body, R"({"errmsg":"Invalid Json Syntax"})");
}

TEST(HttpResp, JsonValuesAreCompact)
{
    Reply ours = answer_with([](HttpResp* resp) {
        morvel::Json js = morvel::Json::parse(R"({"k": [1, "v"], "n": null})");
        resp->Json(js);
    });
    EXPECT_EQ(ours.body, R"({"k":[1,"v"],"n":null})");
    EXPECT_EQ(ours.header("Content-Type"), "application/json");

    Reply theirs = answer_with([](HttpResp* resp) {
        // Json replaces a content type that was set before it.
        resp->headers["Content-Type"] = "text/html";
        resp->Json(nlohmann::json{{"name", "\xe4\xb8\xad"}, {"n", 2}});
    });
    // nlohmann::json keeps object keys sorted, so n precedes name, and it writes UTF-8 as raw
    // bytes.
    EXPECT_EQ(theirs.body, "{\"n\":2,\"name\":\"\xe4\xb8\xad\"}");
    EXPECT_EQ(theirs.header("Content-Type"), "application/json");
}

TEST(HttpResp, StatusAndHeaders)
{
    Reply r = answer_with([](HttpResp* resp) {
        resp->set_status(418);
        resp->add_header("X-One", "1");
        // The same name in another case replaces the first value instead of adding a line.
        resp->add_header("x-one", "2");
        resp->String("tea");
    });
    EXPECT_EQ(r.status_line, "HTTP/1.1 418 I'm a teapot");
    EXPECT_EQ(r.count("X-One"), 1);
    EXPECT_EQ(r.header("X-One"), "2");
}

TEST(HttpResp, MoveLeavesSourceEmpty)
{
    HttpResp a;
    a.headers["X"] = "1";
    a.add_cookie(morvel::HttpCookie("k", "v"));
    int marker = 0;
    a.user_data = &marker;

    HttpResp b(std::move(a));
    // Stored as "X" and found as "x": the lookup ignores case after the move as well.
    EXPECT_EQ(b.headers.at("x"), "1");
    EXPECT_EQ(b.cookies().size(), 1u);
    EXPECT_EQ(b.user_data, &marker);
    EXPECT_TRUE(a.headers.empty());
    EXPECT_TRUE(a.cookies().empty());
    EXPECT_EQ(a.user_data, nullptr);

    HttpResp c;
    c.headers["Old"] = "1";
    // Assignment has to drop what c held before, not merge the two maps.
    c = std::move(b);
    EXPECT_EQ(c.headers.count("Old"), 0u);
    EXPECT_EQ(c.headers.at("X"), "1");
}

TEST(HttpResp, StateOfOwningTask)
{
    int state = -100;
    answer_with([&state](HttpResp* resp) { state = resp->get_state(); });
    EXPECT_EQ(state, WFT_STATE_TOREPLY);
}
