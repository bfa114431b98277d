/*
 * Checks how a URL string turns into a filled HttpTarget, which URLs are refused with which error,
 * and what is derived from a filled target. The tests walk tables whose rows hold an input and its
 * expected results, except the pool key test, which compares a few targets directly. URLs go
 * through the local assign helper, which parses the string and hands the result to
 * HttpTarget::assign; the fields, resolve, pool_key and same_host are read only after that
 * returned 0. The default port table calls a static function and needs no target.
 */
#include "client/detail/HttpTarget.h"

#include <gtest/gtest.h>

#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

using client_detail::HttpTarget;

namespace
{

// Drops the result of URIParser::parse, so HttpTarget::assign has to recognise a failed parse from
// uri itself; the rejection table expects WFT_ERR_URI_PARSE_FAILED to arrive this way. uri dies on
// return, so whatever a test reads from target afterwards must not depend on it.
int assign(const std::string& url, HttpTarget& target)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return target.assign(uri);
}

} // namespace

// The rows pin how the request line and Host are built. A missing path becomes "/", a fragment is
// dropped, and a "?" with nothing behind it disappears, while "?q=1" without a path gives "/?q=1".
// Userinfo moves out of Host into authorization. The host keeps its letter case, and port "00080"
// is read as 80 and therefore left out of Host.
TEST(HttpTarget, PrefillsFromUrl)
{
    struct Case
    {
        const char *url;
        bool https;
        unsigned short port;
        const char *host_header;
        const char *request_uri;
        const char *authorization;
        // clang-format off
    } cases[] = {
        // url                                   https  port  Host             request-URI     Authorization
        {"http://example.com",                   false, 80,   "example.com",   "/",            ""},
        {"http://example.com/a/b?x=1&y=2#frag",  false, 80,   "example.com",   "/a/b?x=1&y=2", ""},
        {"http://example.com/?",                 false, 80,   "example.com",   "/",            ""},
        {"http://example.com?q=1",               false, 80,   "example.com",   "/?q=1",        ""},
        {"http://example.com:8080/p",            false, 8080, "example.com:8080", "/p",        ""},
        {"https://example.com/p",                true,  443,  "example.com",   "/p",           ""},
        {"https://example.com:8443/",            true,  8443, "example.com:8443", "/",         ""},
        // An explicit 80 or 443 is left out of Host whatever the scheme.
        {"http://example.com:443/",              false, 443,  "example.com",   "/",            ""},
        {"https://example.com:80/",              true,  80,   "example.com",   "/",            ""},
        {"HTTP://Example.COM/",                  false, 80,   "Example.COM",   "/",            ""},
        {"HTTPs://h/",                           true,  443,  "h",             "/",            ""},
        {"hTTp://h:81/",                         false, 81,   "h:81",          "/",            ""},
        {"http://[::1]:8080/",                   false, 8080, "[::1]:8080",    "/",            ""},
        {"http://user:pass@h/",                  false, 80,   "h",             "/",            "Basic dXNlcjpwYXNz"},
        {"http://us%20er:p%3Ass@h/",             false, 80,   "h",             "/",            "Basic dXMgZXI6cDpzcw=="},
        {"http://user@h/",                       false, 80,   "h",             "/",            "Basic dXNlcg=="},
        {"http://h:00080/",                      false, 80,   "h",             "/",            ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Puts the URL into the failure message, since the rows share the same assertion lines.
        SCOPED_TRACE(c.url);
        HttpTarget t;
        // An ASSERT because the fields below mean nothing after a failed assign; it ends the whole
        // test, including the remaining rows.
        ASSERT_EQ(assign(c.url, t), 0);
        EXPECT_EQ(t.https, c.https);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.host_header, c.host_header);
        EXPECT_EQ(t.request_uri, c.request_uri);
        EXPECT_EQ(t.authorization, c.authorization);
    }
}

TEST(HttpTarget, RejectsUnusableUrls)
{
    struct Case
    {
        const char *url;
        int error;
        // clang-format off
    } cases[] = {
        // url                       error
        {"no scheme here",           WFT_ERR_URI_PARSE_FAILED},
        {"http://bad host/",         WFT_ERR_URI_PARSE_FAILED},
        {"http:/only/path",          WFT_ERR_URI_PARSE_FAILED},
        {"http://",                  WFT_ERR_URI_PARSE_FAILED},
        {"ftp://h/",                 WFT_ERR_URI_SCHEME_INVALID},
        {"httpx://h/",               WFT_ERR_URI_SCHEME_INVALID},
        // Only some spellings have a default port.
        {"hTTp://h/",                WFT_ERR_URI_SCHEME_INVALID},
        {"HttpS://h/",               WFT_ERR_URI_SCHEME_INVALID},
        {"http://h:0/",              WFT_ERR_URI_PORT_INVALID},
        {"http://h:65536/",          WFT_ERR_URI_PORT_INVALID},
        {"http://h:99999999999999999999/", WFT_ERR_URI_PORT_INVALID},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpTarget t;
        EXPECT_EQ(assign(c.url, t), c.error);
    }
}

TEST(HttpTarget, DefaultPortSpellings)
{
    struct Case
    {
        const char *scheme;
        unsigned short port;
        // clang-format off
    } cases[] = {
        {"http", 80}, {"Http", 80}, {"HTTP", 80}, {"hTTP", 0}, {"HTtp", 0},
        {"https", 443}, {"Https", 443}, {"HTTPs", 443}, {"HTTPS", 443}, {"HttpS", 0},
        {"redis", 0}, {"", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(HttpTarget::default_port(c.scheme), c.port);
    }
}

TEST(HttpTarget, ResolvesLocations)
{
    struct Case
    {
        const char *base;
        const char *location;
        const char *expected;
        // clang-format off
    } cases[] = {
        // base                          Location                      resolved URL
        {"http://h:81/a/b?q=1",          "/x?y=2",                     "http://h:81/x?y=2"},
        {"http://h/a/b",                 "/x",                         "http://h:80/x"},
        {"https://h/a/b",                "//other:9/x",                "https://other:9/x"},
        {"http://h/a/b",                 "https://o/z",                "https://o/z"},
        {"http://h/a/b",                 "HTTP://o/z",                 "HTTP://o/z"},
        {"http://h/a/b?q",               "c",                          "http://h:80/a/c"},
        {"http://h/a/",                  "c/d",                        "http://h:80/a/c/d"},
        {"http://h/a/b?q",               "?r=1",                       "http://h:80/a/b?r=1"},
        {"http://h/a/b?q",               "#f",                         "http://h:80/a/b?q"},
        {"http://[::1]:8/a",             "/b",                         "http://[::1]:8/b"},
        {"hTTp://h:81/a",                "/b",                         "hTTp://h:81/b"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.location);
        HttpTarget t;
        ASSERT_EQ(assign(c.base, t), 0);
        EXPECT_EQ(t.resolve(c.location), c.expected);
        // Every resolved URL is usable again.
        HttpTarget next;
        EXPECT_EQ(assign(t.resolve(c.location), next), 0);
    }
}

// a and b differ in scheme case, host case and path, and must still share a key. c differs from a
// by scheme and d by port, and either is enough for a separate key. same_host ignores the scheme:
// a and c count as the same host at port 81.
TEST(HttpTarget, PoolKeyFoldsCaseAndSeparatesSchemes)
{
    HttpTarget a, b, c, d;
    ASSERT_EQ(assign("http://Host:81/x", a), 0);
    ASSERT_EQ(assign("HTTP://host:81/y", b), 0);
    ASSERT_EQ(assign("https://host:81/x", c), 0);
    ASSERT_EQ(assign("http://host:82/x", d), 0);
    EXPECT_EQ(a.pool_key(), b.pool_key());
    EXPECT_NE(a.pool_key(), c.pool_key());
    EXPECT_NE(a.pool_key(), d.pool_key());
    EXPECT_TRUE(a.same_host(c));
    HttpTarget e;
    ASSERT_EQ(assign("http://other/", e), 0);
    EXPECT_FALSE(a.same_host(e));
}
