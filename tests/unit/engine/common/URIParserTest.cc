/*
 * Checks how URIParser::parse cuts a URI into the fields of a ParsedURI and what becomes of those
 * fields afterwards. One table drives the parser through both its C-string and its std::string
 * form, and expect_uri compares the state and all the fields, including those left behind by a
 * failed parse. Further tests reuse, copy and move a ParsedURI to pin down who holds the field
 * strings. The remaining ones cover URLs joined from a host and a request target, and the
 * functions that split queries and paths.
 */
#include "workflow/URIParser.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Expected value for a field that must be a null pointer. An empty string would not match it,
// because expect_field tests for null before it compares text.
const char *const NONE = nullptr;

struct UriCase
{
    const char *input;
    // In the table, 0 goes with OK and -1 with BAD.
    int ret;
    int state;
    // From here on, the expected text of each field, or NONE. In failing rows these are the fields
    // already set when the parser gave up.
    const char *scheme;
    const char *userinfo;
    const char *host;
    const char *port;
    const char *path;
    const char *query;
    const char *fragment;
};

// Null must meet null, and anything else is compared by content. The ASSERT leaves only this
// function, so the caller still checks the remaining fields. In the null branch actual is streamed
// only on failure, when it points to a string.
void expect_field(const char *name, const char *actual, const char *expected)
{
    SCOPED_TRACE(name);
    if (!expected)
        EXPECT_EQ(actual, nullptr) << actual;
    else {
        ASSERT_NE(actual, nullptr);
        EXPECT_STREQ(actual, expected);
    }
}

// Checks the fields of failed parses as well, so a change in what a failure leaves set shows up
// here.
void expect_uri(const ParsedURI& uri, const UriCase& c)
{
    EXPECT_EQ(uri.state, c.state);
    expect_field("scheme", uri.scheme, c.scheme);
    expect_field("userinfo", uri.userinfo, c.userinfo);
    expect_field("host", uri.host, c.host);
    expect_field("port", uri.port, c.port);
    expect_field("path", uri.path, c.path);
    expect_field("query", uri.query, c.query);
    expect_field("fragment", uri.fragment, c.fragment);
}

constexpr int OK = URI_STATE_SUCCESS;
constexpr int BAD = URI_STATE_INVALID;

const UriCase URI_CASES[] = {
    // input, ret, state, scheme, userinfo, host, port, path, query, fragment
    {"http://localhost:8888/a/b?x=1&y=2#top", 0, OK, "http", NONE, "localhost", "8888", "/a/b",
     "x=1&y=2", "top"},
    {"https://user:pw@example.com:443/p", 0, OK, "https", "user:pw", "example.com", "443", "/p",
     NONE, NONE},
    // Empty components are null.
    {"http://h", 0, OK, "http", NONE, "h", NONE, NONE, NONE, NONE},
    {"http://h/", 0, OK, "http", NONE, "h", NONE, "/", NONE, NONE},
    {"http://h/?", 0, OK, "http", NONE, "h", NONE, "/", NONE, NONE},
    {"http://h/#", 0, OK, "http", NONE, "h", NONE, "/", NONE, NONE},
    {"http://h:/", 0, OK, "http", NONE, "h", NONE, "/", NONE, NONE},
    {"http://", 0, OK, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://:80", 0, OK, "http", NONE, NONE, "80", NONE, NONE, NONE},
    {"http://@h", 0, OK, "http", NONE, "h", NONE, NONE, NONE, NONE},
    {"http://u@/p", 0, OK, "http", "u", NONE, NONE, "/p", NONE, NONE},
    {"file:///etc/passwd", 0, OK, "file", NONE, NONE, NONE, "/etc/passwd", NONE, NONE},
    // A query right after the authority: no path.
    {"http://localhost:8888?a=1", 0, OK, "http", NONE, "localhost", "8888", NONE, "a=1", NONE},
    {"http://example.com?a=1&b", 0, OK, "http", NONE, "example.com", NONE, NONE, "a=1&b", NONE},
    {"http://h:80?x/y#z", 0, OK, "http", NONE, "h", "80", NONE, "x/y", "z"},
    {"http://h?x#a:b@c", 0, OK, "http", NONE, "h", NONE, NONE, "x", "a:b@c"},
    {"http://[::1]?q=1", 0, OK, "http", NONE, "::1", NONE, NONE, "q=1", NONE},
    // ... where ':' or '@' in that query are taken as delimiters and fail.
    {"http://localhost:8888?a=1:2", -1, BAD, "http", NONE, "localhost", NONE, NONE, NONE, NONE},
    {"http://h?a=b:c", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://h?a@b", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://[::1]?a:b", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    // With a path, the query takes any bytes.
    {"http://h/p?a=1:2@3&u=[x]", 0, OK, "http", NONE, "h", NONE, "/p", "a=1:2@3&u=[x]", NONE},
    {"http://h/p#f?x", 0, OK, "http", NONE, "h", NONE, "/p", NONE, "f?x"},
    {"http://h/a b/%zz/\xC3\xA9", 0, OK, "http", NONE, "h", NONE, "/a b/%zz/\xC3\xA9", NONE, NONE},
    // Bracketed hosts keep their ':' and lose the brackets.
    {"http://[::1]:8080/x", 0, OK, "http", NONE, "::1", "8080", "/x", NONE, NONE},
    {"http://[fe80::1%25eth0]/", 0, OK, "http", NONE, "fe80::1%25eth0", NONE, "/", NONE, NONE},
    {"http://u@[::1]", 0, OK, "http", "u", "::1", NONE, NONE, NONE, NONE},
    {"http://[::1", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://[::1]x/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    // The last '@' ends the userinfo.
    {"http://a@b@c/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://a:b:c@h", 0, OK, "http", "a:b:c", "h", NONE, NONE, NONE, NONE},
    // Nothing is case-folded or decoded.
    {"HTTP://Host.Example/Path?Q=%41", 0, OK, "HTTP", NONE, "Host.Example", NONE, "/Path", "Q=%41",
     NONE},
    {"http://a%20b/", 0, OK, "http", NONE, "a%20b", NONE, "/", NONE, NONE},
    // Scheme: before the first ':' anywhere; without "//" the rest is a path.
    {"mailto:someone@example.com", 0, OK, "mailto", NONE, NONE, NONE, "someone@example.com", NONE,
     NONE},
    {"urn:isbn:0451450523", 0, OK, "urn", NONE, NONE, NONE, "isbn:0451450523", NONE, NONE},
    {"http:h/p?q#f", 0, OK, "http", NONE, NONE, NONE, "h/p", "q", "f"},
    {"x+y-z.1:", 0, OK, "x+y-z.1", NONE, NONE, NONE, NONE, NONE, NONE},
    {"localhost:8080/api?x=1", 0, OK, "localhost", NONE, NONE, NONE, "8080/api", "x=1", NONE},
    {"noscheme", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    {"", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    {":foo", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    {"ht tp://h", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    {"/path:x", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    {"h_t://h", -1, BAD, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
    // Bad bytes in userinfo, host or port; earlier fields stay set.
    {"http://h h/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://h{x}/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://h\x80/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://h\t/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://h\\x/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://u\"@h/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://us er@h/", -1, BAD, "http", NONE, NONE, NONE, NONE, NONE, NONE},
    {"http://u@h:8x/", -1, BAD, "http", "u", "h", NONE, NONE, NONE, NONE},
    {"http://h::80/", -1, BAD, "http", NONE, "h", NONE, NONE, NONE, NONE},
    {"http://h:-1/", -1, BAD, "http", NONE, "h", NONE, NONE, NONE, NONE},
    {"http://h:80 /", -1, BAD, "http", NONE, "h", NONE, NONE, NONE, NONE},
    {"http://!$&'()*+,;=%~._-:1/", 0, OK, "http", NONE, "!$&'()*+,;=%~._-", "1", "/", NONE, NONE},
};

TEST(URIParser, ParsesTable)
{
    for (const UriCase& c : URI_CASES) {
        SCOPED_TRACE(c.input);
        ParsedURI uri;
        EXPECT_EQ(URIParser::parse(c.input, uri), c.ret);
        expect_uri(uri, c);

        // A fresh object, so that nothing from the first call can make the std::string form look
        // right.
        ParsedURI again;
        EXPECT_EQ(URIParser::parse(std::string(c.input), again), c.ret);
        expect_uri(again, c);
    }
}

TEST(URIParser, NullTextIsInvalid)
{
    ParsedURI uri;
    // The cast names the C-string form. A std::string built from a null pointer would be
    // undefined.
    EXPECT_EQ(URIParser::parse(static_cast<const char *>(nullptr), uri), -1);
    EXPECT_EQ(uri.state, URI_STATE_INVALID);
    EXPECT_EQ(uri.scheme, nullptr);
}

TEST(URIParser, ParseReplacesEarlierResult)
{
    ParsedURI uri;
    ASSERT_EQ(URIParser::parse("http://u@h:1/p?q#f", uri), 0);
    // Sets only scheme and host, so any of the five other fields from the first URI would show up
    // if parse did not clear them.
    ASSERT_EQ(URIParser::parse("ftp://x", uri), 0);
    EXPECT_STREQ(uri.scheme, "ftp");
    EXPECT_STREQ(uri.host, "x");
    EXPECT_EQ(uri.userinfo, nullptr);
    EXPECT_EQ(uri.port, nullptr);
    EXPECT_EQ(uri.path, nullptr);
    EXPECT_EQ(uri.query, nullptr);
    EXPECT_EQ(uri.fragment, nullptr);

    // Without a ':' there is not even a scheme, so a failed parse must also clear what the last
    // success left.
    ASSERT_EQ(URIParser::parse("bad", uri), -1);
    EXPECT_EQ(uri.state, URI_STATE_INVALID);
    EXPECT_EQ(uri.scheme, nullptr);
    EXPECT_EQ(uri.host, nullptr);
}

TEST(URIParser, PathAndQueryFollowHostRequestUri)
{
    // How the server builds the URL of a request: "http://" + Host + the
    // request-URI as received.
    struct Case
    {
        const char *host;
        const char *request_uri;
        int ret;
        const char *path;
        const char *query;
    };
    // The slash decides: "?t=12:30" straight after the host fails on its ':', while
    // "/?t=12:30&m=a@b" passes, because the path has already ended the host part. A ':' or '@' in
    // the query is then plain text.
    const Case cases[] = {
        // Host             request-URI    ret  path    query
        {"localhost:8888", "/", 0, "/", NONE},
        {"localhost:8888", "/a%20b?x=1", 0, "/a%20b", "x=1"},
        {"localhost:8888", "?a=1", 0, NONE, "a=1"},
        {"example.com", "?a=1", 0, NONE, "a=1"},
        {"localhost:8888", "?t=12:30", -1, NONE, NONE},
        {"localhost:8888", "?mail=a@b", -1, NONE, NONE},
        {"localhost:8888", "/?t=12:30&m=a@b", 0, "/", "t=12:30&m=a@b"},
        {"bad host", "/", -1, NONE, NONE},
        {"h\x01", "/", -1, NONE, NONE},
        {"[::1]:8080", "/x", 0, "/x", NONE},
    };
    for (const Case& c : cases) {
        std::string url = std::string("http://") + c.host + c.request_uri;
        SCOPED_TRACE(url);
        ParsedURI uri;
        EXPECT_EQ(URIParser::parse(url, uri), c.ret);
        // Fields are compared only after success, so the path and query of the failing rows are
        // placeholders that are not looked at.
        if (c.ret == 0) {
            expect_field("path", uri.path, c.path);
            expect_field("query", uri.query, c.query);
        }
    }
}

// Two fields match when both are null, or when their text is equal at different addresses. State
// is not compared, so callers check it themselves where it matters.
void expect_same_fields(const ParsedURI& a, const ParsedURI& b)
{
    // Both arrays must list the fields in the same order, since they are compared by index, and
    // that index is what a failure reports.
    const char *const fa[] = {a.scheme, a.userinfo, a.host, a.port, a.path, a.query, a.fragment};
    const char *const fb[] = {b.scheme, b.userinfo, b.host, b.port, b.path, b.query, b.fragment};
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        if (!fa[i] || !fb[i])
            EXPECT_EQ(fa[i], fb[i]);
        else {
            EXPECT_NE(fa[i], fb[i]); // deep copies
            EXPECT_STREQ(fa[i], fb[i]);
        }
    }
}

TEST(ParsedURI, CopyIsDeepForSuccessfulSource)
{
    ParsedURI src;
    ASSERT_EQ(URIParser::parse("http://u@h:1/p?q#f", src), 0);
    ParsedURI copy(src);
    EXPECT_EQ(copy.state, URI_STATE_SUCCESS);
    expect_same_fields(copy, src);

    ParsedURI assigned;
    // Gives the target a URI of its own first, so the assignment has to replace existing fields
    // and not just fill empty ones.
    ASSERT_EQ(URIParser::parse("ftp://other/x", assigned), 0);
    assigned = src;
    expect_same_fields(assigned, src);

    assigned = assigned; // self-assignment keeps everything
    EXPECT_STREQ(assigned.host, "h");
}

// A failed parse can keep its earlier fields, here scheme, userinfo and host. A copy takes over
// the state but none of those fields.
TEST(ParsedURI, CopyOfFailedSourceHasNoFields)
{
    ParsedURI src;
    ASSERT_EQ(URIParser::parse("http://u@h:8x/", src), -1);
    // Makes sure the source has something to lose. Without it, the null checks on the copy would
    // prove nothing.
    ASSERT_NE(src.host, nullptr);
    ParsedURI copy(src);
    EXPECT_EQ(copy.state, URI_STATE_INVALID);
    EXPECT_EQ(copy.scheme, nullptr);
    EXPECT_EQ(copy.userinfo, nullptr);
    EXPECT_EQ(copy.host, nullptr);
}

TEST(ParsedURI, MoveEmptiesSource)
{
    ParsedURI src;
    ASSERT_EQ(URIParser::parse("http://h/p", src), 0);
    // Kept to show that a move hands over the string itself: the new owner must hold this same
    // address, not an equal text elsewhere.
    const char *host = src.host;
    ParsedURI moved(std::move(src));
    EXPECT_EQ(moved.host, host);
    EXPECT_EQ(moved.state, URI_STATE_SUCCESS);
    // The source is read after the move on purpose, since its fields must be null and its state
    // back at URI_STATE_INIT.
    EXPECT_EQ(src.host, nullptr);
    EXPECT_EQ(src.scheme, nullptr);
    EXPECT_EQ(src.path, nullptr);
    EXPECT_EQ(src.state, URI_STATE_INIT);

    ParsedURI target;
    // Move assignment is tried on a target that already holds a URI, whose fields must give way to
    // the moved ones.
    ASSERT_EQ(URIParser::parse("ftp://x/y", target), 0);
    target = std::move(moved);
    EXPECT_EQ(target.host, host);
    EXPECT_STREQ(target.path, "/p");
    EXPECT_EQ(moved.host, nullptr);
    EXPECT_EQ(moved.state, URI_STATE_INIT);
}

TEST(URIParser, SplitQueryFirstOccurrenceWins)
{
    using Map = std::map<std::string, std::string>;
    struct Case
    {
        const char *query;
        Map expected;
    };
    // An item without '=' gets an empty value, and one with an empty name is dropped. In "a=b=c"
    // the value stops at the second '='. An empty first value still counts as the first, so
    // "a=&a=2" gives "". Names and values are neither decoded nor trimmed.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"a&b=", {{"a", ""}, {"b", ""}}},
        {"=1&b=2", {{"b", "2"}}},
        {"a=b=c", {{"a", "b"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"name=John%20Doe&q=a+b", {{"name", "John%20Doe"}, {"q", "a+b"}}},
        {"a=&a=2", {{"a", ""}}},
        {" a = 1 ", {{" a ", " 1 "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(URIParser::split_query(c.query), c.expected);
    }
}

TEST(URIParser, SplitQueryStrictKeepsEveryValue)
{
    using Map = std::map<std::string, std::vector<std::string>>;
    struct Case
    {
        const char *query;
        Map expected;
    };
    // Values stay in the order they appear. In "=x&&a=b=c&a" the first item is dropped for its
    // empty name and the second is empty, then "a=b=c" adds "b" and the bare "a" adds "".
    const Case cases[] = {
        {"", {}},
        {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
        {"=x&&a=b=c&a", {{"a", {"b", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(URIParser::split_query_strict(c.query), c.expected);
    }
}

TEST(URIParser, SplitPathDropsEmptyParts)
{
    using Parts = std::vector<std::string>;
    struct Case
    {
        const char *path;
        Parts parts;
    };
    // Repeated, leading and trailing slashes leave no empty parts. %2F is not decoded, so it stays
    // inside its part and does not split it.
    const Case cases[] = {
        {"", {}},
        {"/", {}},
        {"/a", {"a"}},
        {"/a//b/", {"a", "b"}},
        {"a/b", {"a", "b"}},
        {"%2F/x y", {"%2F", "x y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(URIParser::split_path(c.path), c.parts);
    }
}

TEST(URIParser, LongQueryOfEmptyItemsSplitsQuickly)
{
    // Every search stays inside its item: 200,000 items without '=' must not
    // make the splitter quadratic.
    std::string query;
    // All these items share the name "k" with an empty value, so they collapse into one map entry,
    // and "last" makes the second.
    for (int i = 0; i < 200000; i++)
        query += "k&";
    query += "last=1";
    std::map<std::string, std::string> m = URIParser::split_query(query);
    // Checked before the lookups, because operator[] on a map inserts a missing key with an empty
    // value and would hide a lost "k".
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["k"], "");
    EXPECT_EQ(m["last"], "1");
}

} // namespace
