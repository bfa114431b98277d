#include "core/HttpMsg.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Compress.h"
#include "base/Json.h"
#include "util/StrUtil.h"
#include "workflow/json_parser.h"

using morvel::HttpReq;

namespace
{

// A request parsed by the engine's parser, then filled as the pipeline
// fills it.
std::unique_ptr<HttpReq> parse(const std::string& raw, size_t size_limit = static_cast<size_t>(-1))
{
    auto req = std::make_unique<HttpReq>();
    // The default argument is the largest size_t value, so tests that pass no limit are in effect
    // unlimited.
    req->set_size_limit(size_limit);
    size_t size = raw.size();
    // A result of 1 means the whole message was complete in this one call. EXPECT is needed
    // because gtest's ASSERT macros return without a value and so do not compile in a function
    // that returns one.
    EXPECT_EQ(req->append(raw.data(), &size), 1) << raw;
    req->fill_header_map();
    req->fill_content_type();
    return req;
}

// The headers are pasted in unchanged, so each one must carry its own CRLF; an empty string is
// fine. Content-Length is counted from the body bytes: "k=v" gives 3.
std::string post(const std::string& headers, const std::string& body)
{
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Callers also use the result as an expected value, so packing the same text twice has to yield
// the same bytes.
std::string gzip(const std::string& text)
{
    std::string out;
    EXPECT_EQ(morvel::Compressor::gzip(&text, &out), 0);
    return out;
}

}  // namespace

TEST(HttpReq, HeaderNamesAreCaseInsensitive)
{
    // The two spellings name one header with two values, and a lookup returns the value that came
    // first, "a".
    auto req = parse("GET / HTTP/1.1\r\nHost: t\r\nX-Tag: a\r\nx-tag: b\r\n\r\n");
    EXPECT_EQ(req->header("X-TAG"), "a");
    EXPECT_TRUE(req->has_header("x-TAG"));
    EXPECT_FALSE(req->has_header("X-Other"));
    // Comparing addresses proves the header is missing; comparing text could not tell that from a
    // header with an empty value.
    EXPECT_EQ(&req->header("X-Other"), &morvel::string_not_found);
}

TEST(HttpReq, HeaderMapIsBuiltOnceOnFirstUse)
{
    const std::string raw = "GET / HTTP/1.1\r\nHost: t\r\nX-Tag: a\r\nx-tag: b\r\n\r\n";
    HttpReq req;
    size_t size = raw.size();
    // parse() is not used here because it fills the header map itself, which would hide the fill
    // on first lookup.
    ASSERT_EQ(req.append(raw.data(), &size), 1);
    // No explicit fill: the first lookup builds the map.
    EXPECT_EQ(req.header("x-tag"), "a");
    // Filling again, explicitly, adds nothing: "b" is still the second value.
    req.fill_header_map();
    req.fill_header_map();
    HttpReq moved(std::move(req));
    EXPECT_EQ(moved.header("X-Tag"), "a");
    EXPECT_TRUE(moved.has_header("HOST"));
    // The fill flag moves with the map, so the moved-to request does not
    // build it a second time (values would double).
    moved.fill_header_map();
    EXPECT_EQ(moved.header("X-Tag"), "a");
}

TEST(HttpReq, HeaderViewsReadFirstValuesInOnePass)
{
    auto req = parse("GET / HTTP/1.1\r\nhost: one\r\nX-Empty:\r\nContent-Type: "
                     "text/a\r\ncontent-type: b\r\n\r\n");
    const morvel::StringPiece names[] = {"Content-Type", "Host", "x-empty", "Absent", "Hos"};
    morvel::StringPiece values[5];
    req->header_views(names, values, 5);
    EXPECT_EQ(values[0].as_string(), "text/a");
    EXPECT_EQ(values[1].as_string(), "one");
    EXPECT_TRUE(values[2].empty());
    EXPECT_NE(values[2].data(), nullptr);  // present, with an empty value
    EXPECT_EQ(values[3].data(), nullptr);
    EXPECT_EQ(values[4].data(), nullptr);
    EXPECT_EQ(req->header_view("HOST").as_string(), "one");
    EXPECT_EQ(req->header_view("Host").as_string(), req->header("Host"));
}

TEST(HttpReq, MultipartBoundaryTable)
{
    struct Case
    {
        const char* content_type;  // value of the Content-Type header
        const char* boundary;      // the body is delimited by "--" + this
    };
    // Quotes are dropped only as a matching pair, and inside them a semicolon or space belongs to
    // the boundary, as in "a;b c". Without quotes the value ends at the semicolon, less any space
    // before it.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=\"abc\"", "abc"},
        {"multipart/form-data; boundary='abc'", "abc"},
        // Later parameters are not part of the boundary.
        {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
        {"multipart/form-data; boundary=abc ;charset=utf-8", "abc"},
        {"multipart/form-data; boundary=\"a;b c\"; charset=utf-8", "a;b c"},
        {"multipart/form-data; charset=utf-8; boundary=----XyZ", "----XyZ"},
        // An opening quote alone stays as it is.
        {"multipart/form-data; boundary=\"", "\""},
        // No boundary parameter: parts are delimited by "--" alone.
        {"multipart/form-data", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.content_type);
        std::string b = c.boundary;
        // For "abc" the part opens with "--abc" and the body closes with "--abc--". For the empty
        // boundary these become "--" and "----".
        std::string body = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                           "--\r\n";
        auto req = parse(post(std::string("Content-Type: ") + c.content_type + "\r\n", body));
        EXPECT_EQ(req->content_type(), morvel::MULTIPART_FORM_DATA);
        const morvel::Form& form = req->form();
        // This has to stop the test on failure, since at() would throw for a missing key.
        ASSERT_EQ(form.count("a"), 1u);
        EXPECT_EQ(form.at("a").second, "1");
    }
}

TEST(HttpReq, BodyDecodingTable)
{
    const std::string text = "hello, body";
    struct Case
    {
        const char* name;
        std::string headers;
        std::string wire_body;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "", text, text},
        {"gzip", "Content-Encoding: gzip\r\n", gzip(text), text},
        {"gzip after identity", "Content-Encoding: identity, gzip\r\n", gzip(text), text},
        {"gzip after an unknown coding", "Content-Encoding: x, gzip\r\n", gzip(text), gzip(text)},
        {"not gzip at all", "Content-Encoding: gzip\r\n", "plain bytes", "plain bytes"},
        {"other coding", "Content-Encoding: br\r\n", gzip(text), gzip(text)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto req = parse(post(c.headers, c.wire_body));
        EXPECT_EQ(req->body(), c.expected);
        EXPECT_EQ(&req->body(), &req->body());
    }
}

TEST(HttpReq, ChunkedBodyIsDecoded)
{
    // The sizes 5 and 7 cover "hello" and ", world", 12 bytes in all. The ";ext=1" extension and
    // the trailer after the zero chunk must not leak into the body.
    std::string raw = "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
    auto req = parse(raw);
    EXPECT_EQ(req->body(), "hello, world");
}

TEST(HttpReq, ChunkedGzipBodyIsDecodedThenInflated)
{
    std::string packed = gzip("inflated text");
    std::string raw = "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Encoding: gzip\r\n\r\n";
    char size[32];
    // Chunk sizes are written in hexadecimal, hence %zx. The cut falls inside the gzip stream, so
    // neither chunk can be inflated alone and they must be joined first.
    snprintf(size, sizeof size, "%zx", packed.size() / 2);
    raw += std::string(size) + "\r\n" + packed.substr(0, packed.size() / 2) + "\r\n";
    // Subtracting the first half keeps the odd byte: 33 packed bytes would split into 16 and 17,
    // sent as "10" and "11".
    snprintf(size, sizeof size, "%zx", packed.size() - packed.size() / 2);
    raw += std::string(size) + "\r\n" + packed.substr(packed.size() / 2) + "\r\n0\r\n\r\n";
    auto req = parse(raw);
    EXPECT_EQ(req->body(), "inflated text");
}

// A few hundred bytes on the wire may inflate to gigabytes: past the
// request's size limit the body is delivered as received.
TEST(HttpReq, GzipBombStaysCompressedBeyondSizeLimit)
{
    std::string big(4 << 20, 'z');
    std::string packed = gzip(big);
    // The packed form must be well below the 65536 limit used next, so that only the inflated
    // size, 4194304 bytes, exceeds it.
    ASSERT_LT(packed.size(), 16384u);

    auto limited = parse(post("Content-Encoding: gzip\r\n", packed), 65536);
    EXPECT_EQ(limited->body(), packed);

    auto roomy = parse(post("Content-Encoding: gzip\r\n", packed), 8 << 20);
    EXPECT_EQ(roomy->body().size(), big.size());
    EXPECT_EQ(roomy->body(), big);

    // Exactly at the limit still inflates.
    std::string small(1000, 'y');
    auto exact = parse(post("Content-Encoding: gzip\r\n", gzip(small)), 1000);
    EXPECT_EQ(exact->body(), small);
    // One byte under the inflated size of 1000 gives back the whole packed body, not the first 999
    // bytes of text.
    auto short_by_one = parse(post("Content-Encoding: gzip\r\n", gzip(small)), 999);
    EXPECT_EQ(short_by_one->body(), gzip(small));
}

TEST(HttpReq, JsonBodyInBothForms)
{
    // The keys are in alphabetical order and there is no spacing because nlohmann sorts object
    // keys and dumps compactly; otherwise dump() would not reproduce this text.
    const std::string doc = R"({"a":1,"b":[true,"x"],"c":{"d":null}})";
    auto req = parse(post("Content-Type: application/json; charset=utf-8\r\n", doc));
    EXPECT_EQ(req->content_type(), morvel::APPLICATION_JSON);

    morvel::Json& ours = req->json<morvel::Json>();
    nlohmann::json& theirs = req->json<nlohmann::json>();
    EXPECT_EQ(ours.dump(), doc);
    EXPECT_EQ(theirs.dump(), doc);
    EXPECT_EQ(nlohmann::json::parse(ours.dump()), theirs);
    // Asking again returns the same object, so the reference taken above is still the current one.
    EXPECT_EQ(&req->json<nlohmann::json>(), &theirs);
}

TEST(HttpReq, MalformedJsonLeavesNlohmannNull)
{
    // In order: a cut-off object, a complete value followed by extra text, an empty body, and a
    // cut-off literal.
    const char* bodies[] = {"{\"a\":", "[1,2] x", "", "nul"};
    for (const char* body : bodies)
    {
        SCOPED_TRACE(body);
        auto req = parse(post("Content-Type: application/json\r\n", body));
        EXPECT_TRUE(req->json<nlohmann::json>().is_null());
    }
}

TEST(HttpReq, JsonNestedDeeperThanEngineLimitLeavesNlohmannNull)
{
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // objects(3) gives {"k":{"k":{}}}. The innermost {} is one level itself, so depth must be at
    // least 1; zero would turn the repeat count of -1 into a huge size.
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth - 1; ++i)
            text += "{\"k\":";
        return text + "{}" + std::string(depth - 1, '}');
    };
    // Depth counts the arrays and objects open at once, as the engine's
    // parser counts them.
    auto mixed = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i)
        {
            open += i % 2 ? "{\"k\":" : "[1,";
            // Closers go in at the front so they end up in reverse order of the openers: mixed(2)
            // gives [1,{"k":0}].
            close.insert(0, i % 2 ? "}" : "]");
        }
        return open + "0" + close;
    };
    struct Case
    {
        const char* what;
        std::string body;
        bool accepted;
    };
    // The siblings row has far more arrays in total than the limit, but the outer one plus
    // JSON_DEPTH_LIMIT - 1 inside is exactly the limit open at once. Brackets within a string do
    // not count.
    const Case cases[] = {
        {"arrays at the limit", arrays(JSON_DEPTH_LIMIT), true},
        {"arrays one deeper", arrays(JSON_DEPTH_LIMIT + 1), false},
        {"sixty thousand arrays", arrays(60000), false},
        {"objects at the limit", objects(JSON_DEPTH_LIMIT), true},
        {"objects one deeper", objects(JSON_DEPTH_LIMIT + 1), false},
        {"mixed at the limit", mixed(JSON_DEPTH_LIMIT), true},
        {"mixed one deeper", mixed(JSON_DEPTH_LIMIT + 1), false},
        {"siblings each at the limit",
         "[" + arrays(JSON_DEPTH_LIMIT - 1) + "," + arrays(JSON_DEPTH_LIMIT - 1) + "]", true},
        {"deep text inside a string", "[\"" + arrays(60000) + "\"]", true},
        {"at the limit with trailing text", arrays(JSON_DEPTH_LIMIT) + " x", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto req = parse(post("Content-Type: application/json\r\n", c.body));
        nlohmann::json& value = req->json<nlohmann::json>();
        // nlohmann's parse throws on malformed text, so it is called only for accepted rows.
        if (c.accepted)
            EXPECT_EQ(value.dump(), nlohmann::json::parse(c.body).dump());
        else
            EXPECT_TRUE(value.is_null());
    }
}

TEST(HttpReq, BodyViewsOfOtherContentTypesStayEmpty)
{
    // The body would split well as a form, but the declared type is JSON, so both form views stay
    // empty. The second request checks the reverse.
    auto json = parse(post("Content-Type: application/json\r\n", "a=1&b=2"));
    EXPECT_TRUE(json->form_kv().empty());
    EXPECT_TRUE(json->form().empty());

    auto form = parse(post("Content-Type: application/x-www-form-urlencoded\r\n", "{\"a\":1}"));
    EXPECT_TRUE(form->json<morvel::Json>().is_null());
    EXPECT_TRUE(form->json<nlohmann::json>().is_null());
}

TEST(HttpReq, UrlencodedFormIsSplitUndecoded)
{
    auto req = parse(post("Content-Type: application/x-www-form-urlencoded\r\n",
                          "name=John%20Doe&q=a+b&q=second&flag"));
    const auto& kv = req->form_kv();
    // Four pairs give three entries because the repeated "q" keeps its first value. "flag", which
    // has no equals sign, is stored with an empty value.
    ASSERT_EQ(kv.size(), 3u);
    EXPECT_EQ(kv.at("name"), "John%20Doe");
    EXPECT_EQ(kv.at("q"), "a+b");
    EXPECT_EQ(kv.at("flag"), "");
}

TEST(HttpReq, MultipartFormWithFile)
{
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n";
    auto req = parse(post("Content-Type: multipart/form-data; boundary=XyZ\r\n", body));
    const morvel::Form& form = req->form();
    ASSERT_EQ(form.size(), 2u);
    // An entry is a pair of file name and content; a plain field has an empty file name. The CRLF
    // before the next delimiter is not part of the content.
    EXPECT_EQ(form.at("a"), std::make_pair(std::string(), std::string("1")));
    EXPECT_EQ(form.at("f"), std::make_pair(std::string("t.txt"), std::string("hello")));
}

TEST(HttpReq, CookiesFromFirstCookieHeader)
{
    auto req = parse("GET / HTTP/1.1\r\nHost: t\r\nCookie: a=1; b=2\r\nCookie: c=3\r\n\r\n");
    EXPECT_EQ(req->cookie("a"), "1");
    EXPECT_EQ(req->cookie("b"), "2");
    // "c" occurs only in the second Cookie header, which is not read.
    EXPECT_EQ(req->cookie("c"), "");
    EXPECT_EQ(req->cookies().size(), 2u);

    auto none = parse("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(&none->cookie("a"), &morvel::string_not_found);
    EXPECT_TRUE(none->cookies().empty());
}

TEST(HttpReq, QueryLookupsNeverInsert)
{
    HttpReq req;
    req.set_query_params({{"name", "Ann"}, {"empty", ""}});
    const std::string fallback = "undefined";
    EXPECT_EQ(req.query("name"), "Ann");
    // The result is a reference to the caller's own fallback, so the fallback must outlive it; a
    // temporary would dangle once the statement ends.
    EXPECT_EQ(&req.default_query("missing", fallback), &fallback);
    EXPECT_EQ(req.default_query("empty", fallback), "");
    EXPECT_TRUE(req.has_query("empty"));
    EXPECT_EQ(&req.query("missing"), &morvel::string_not_found);
    // The count is still 2 after the misses above; a lookup through a map's operator[] would have
    // added entries.
    EXPECT_EQ(req.query_list().size(), 2u);
}

TEST(HttpReq, LookupsFindTheMapsOwnEntryAtEverySize)
{
    // Small maps are scanned, larger ones searched: both must hand back the
    // map's own entry, or the shared empty string for a miss.
    const std::vector<std::string> tricky = {"", "a", "ab", std::string("a\0b", 3), "name"};
    const std::vector<std::string> misses = {std::string("a\0c", 3), "b", "nam", "names", "k"};
    // With the five tricky keys this gives maps of 5, 8, 9 and 25 entries.
    for (size_t extra : {0u, 3u, 4u, 20u})
    {
        HttpReq::StrMap map;
        for (const std::string& k : tricky)
            map[k] = "v:" + k;
        for (size_t i = 0; i < extra; ++i)
            map["k" + std::to_string(i)] = "w" + std::to_string(i);
        SCOPED_TRACE(map.size());
        HttpReq req;
        // Each setter gets its own copy, which leaves the local map intact for the loop below.
        req.set_query_params(HttpReq::StrMap(map));
        req.set_route_params(HttpReq::StrMap(map));
        for (const auto& kv : map)
        {
            EXPECT_EQ(&req.query(kv.first), &req.query_list().find(kv.first)->second);
            EXPECT_EQ(req.param(kv.first), kv.second);
            EXPECT_TRUE(req.has_query(kv.first));
            EXPECT_TRUE(req.has_param(kv.first));
        }
        for (const std::string& k : misses)
        {
            EXPECT_EQ(&req.query(k), &morvel::string_not_found);
            EXPECT_EQ(&req.param(k), &morvel::string_not_found);
            EXPECT_FALSE(req.has_query(k));
            EXPECT_FALSE(req.has_param(k));
        }
    }
}

TEST(HttpReq, MoveTakesViewsAlong)
{
    auto req = parse(post("Content-Type: application/x-www-form-urlencoded\r\nX-A: 1\r\n", "k=v"));
    req->set_route_params({{"id", "7"}});
    // Reading the form here builds the view before the move, so the checks below cover a view that
    // already exists.
    EXPECT_EQ(req->form_kv().at("k"), "v");

    HttpReq moved(std::move(*req));
    EXPECT_EQ(moved.header("x-a"), "1");
    EXPECT_EQ(moved.param("id"), "7");
    EXPECT_EQ(moved.form_kv().at("k"), "v");
    EXPECT_EQ(moved.body(), "k=v");

    HttpReq assigned;
    // Move assignment onto a default-constructed request is checked apart from the move
    // constructor used above.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.param("id"), "7");
    EXPECT_EQ(assigned.form_kv().at("k"), "v");
}

TEST(HttpReq, TargetUriTable)
{
    struct Case
    {
        const char* raw;  // start line and headers, without the final CRLF
        const char* host;
        const char* port;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: h:8080\r\n", "h", "8080", "/a", "b=1"},
        // The absolute form's own authority wins over the Host header.
        {"GET http://other/a?b=1 HTTP/1.1\r\nHost: h:8080\r\n", "other", "-", "/a", "b=1"},
        {"GET HTTPS://[::1]:9/ HTTP/1.1\r\nHost: h\r\n", "::1", "9", "/", "-"},
        {"GET /a HTTP/1.1\r\nX: 1\r\nhost: late\r\n", "late", "-", "/a", "-"},
        {"GET /a HTTP/1.0\r\nHost: h\r\n", "h", "-", "/a", "-"},
    };
    auto text = [](const char* part) { return std::string(part ? part : "-"); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.raw);
        auto req = parse(std::string(c.raw) + "\r\n");
        ParsedURI uri = req->target_uri();
        EXPECT_EQ(uri.state, URI_STATE_SUCCESS);
        EXPECT_EQ(text(uri.host), c.host);
        EXPECT_EQ(text(uri.port), c.port);
        EXPECT_EQ(text(uri.path), c.path);
        EXPECT_EQ(text(uri.query), c.query);
    }
    auto bad = parse("GET http://o:x/ HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bad->target_uri().state, URI_STATE_INVALID);
}
