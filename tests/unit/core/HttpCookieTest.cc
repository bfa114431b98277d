#include "core/HttpCookie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace morvel;
using Cookies = std::map<std::string, std::string>;

namespace
{

// Tue, 15 Nov 1994 08:12:31 GMT
const Timestamp k_expiry(784887151ull * 1000000);

}  // namespace

// The output order does not depend on the order of the setter calls: setting path and then domain
// still writes Domain first. Max-Age is written only when positive and then suppresses Expires;
// with 0 or -5 the expiry date is written instead. SameSite=None brings Secure with it, but not
// twice if it was already set. Values are not escaped, so "v;w=x y" appears as it is.
TEST(HttpCookie, DumpWritesAttributesInFixedOrder)
{
    struct Case
    {
        const char* what;
        HttpCookie cookie;
        const char* expected;
    };
    const Case cases[] = {
        {"key and value only", HttpCookie("a", "b"), "a=b"},
        {"max-age wins over expires", HttpCookie("a", "b").set_max_age(60).set_expires(k_expiry),
         "a=b; Max-Age=60"},
        {"zero max-age gives expires", HttpCookie("a", "b").set_max_age(0).set_expires(k_expiry),
         "a=b; Expires=Tue, 15 Nov 1994 08:12:31 GMT"},
        {"negative max-age gives expires",
         HttpCookie("a", "b").set_max_age(-5).set_expires(k_expiry),
         "a=b; Expires=Tue, 15 Nov 1994 08:12:31 GMT"},
        {"everything, lax",
         HttpCookie("a", "b")
             .set_max_age(60)
             .set_domain("d")
             .set_path("/")
             .set_secure(true)
             .set_http_only(true)
             .set_same_site(SameSite::LAX),
         "a=b; Max-Age=60; Domain=d; Path=/; Secure; HttpOnly; SameSite=Lax"},
        {"none adds secure", HttpCookie("a", "b").set_same_site(SameSite::NONE),
         "a=b; SameSite=None; Secure"},
        {"none with secure once",
         HttpCookie("a", "b").set_secure(true).set_same_site(SameSite::NONE),
         "a=b; Secure; SameSite=None"},
        {"strict", HttpCookie("a", "b").set_same_site(SameSite::STRICT), "a=b; SameSite=Strict"},
        {"default same-site writes nothing", HttpCookie("a", "b").set_same_site(SameSite::DEFAULT),
         "a=b"},
        {"empty key and value", HttpCookie("", ""), "="},
        {"default-constructed", HttpCookie(), "="},
        {"value written unchanged", HttpCookie("k", "v;w=x y"), "k=v;w=x y"},
        {"http only alone", HttpCookie("a", "b").set_http_only(true), "a=b; HttpOnly"},
        {"path and domain", HttpCookie("a", "b").set_path("/p").set_domain("example.org"),
         "a=b; Domain=example.org; Path=/p"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.cookie.dump(), c.expected);
    }
}

TEST(HttpCookie, SettersAndGetters)
{
    HttpCookie c;
    // A default-constructed cookie tests false, and the same object tests true once it has been
    // filled in below.
    EXPECT_FALSE(c);
    std::string key = "k";
    // Mixes a named string, temporaries and literals so that the setters are tried with each kind
    // of argument, and chains them to check that each returns the cookie.
    c.set_key(key).set_value(std::string("v")).set_domain("d").set_path(std::string("/p"));
    c.set_expires(k_expiry).set_max_age(3).set_secure(true).set_http_only(true).set_same_site(
        SameSite::STRICT);
    EXPECT_TRUE(c);
    EXPECT_EQ(c.key(), "k");
    EXPECT_EQ(c.value(), "v");
    EXPECT_EQ(c.domain(), "d");
    EXPECT_EQ(c.path(), "/p");
    EXPECT_EQ(c.expires(), k_expiry);
    EXPECT_EQ(c.max_age(), 3);
    EXPECT_TRUE(c.is_secure());
    EXPECT_TRUE(c.is_http_only());
    EXPECT_EQ(c.same_site(), SameSite::STRICT);

    HttpCookie moved(std::string("mk"), std::string("mv"));
    // The copy must carry key and value by itself, which dump() shows as "mk=mv".
    HttpCookie copy = moved;
    EXPECT_EQ(copy.dump(), "mk=mv");
}

TEST(HttpCookie, SameSiteTexts)
{
    EXPECT_STREQ(same_site_to_str(SameSite::DEFAULT), "");
    EXPECT_STREQ(same_site_to_str(SameSite::STRICT), "Strict");
    EXPECT_STREQ(same_site_to_str(SameSite::LAX), "Lax");
    EXPECT_STREQ(same_site_to_str(SameSite::NONE), "None");
    // A value outside the four enumerators must give an empty string, not null; EXPECT_STREQ
    // treats the two as different.
    EXPECT_STREQ(same_site_to_str(static_cast<SameSite>(9)), "");
}

TEST(HttpCookie, SplitParsesCookieHeader)
{
    struct Case
    {
        std::string header;
        Cookies expected;
    };
    const Case cases[] = {
        // header                         expected
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {" a = 1 , b = 2 ", {{"a", "1"}, {"b", "2"}}},
        {"a=1,b", {{"a", "1"}, {"b", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"sid=abc==", {{"sid", "abc=="}}},  // base64 padding kept
        {"sid = abc== ,b=2", {{"sid", "abc=="}, {"b", "2"}}},
        {"a==", {{"a", "="}}},
        {"a=", {{"a", ""}}},
        {"=v", {}},
        {"a=1,a=2", {{"a", "1"}}},
        {"", {}},
        {",,", {}},
        {"a=\t1\t", {{"a", "1"}}},
        {"a= ", {{"a", ""}}},
        {"k=%20x+y", {{"k", "%20x+y"}}},  // nothing decoded
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(HttpCookie::split(c.header), c.expected);
    }
}

// Semicolons separate just as commas do, and both may occur in one header: "sid=abc; theme=dark,
// lang=en" gives three entries. A blank or keyless piece is skipped without losing its neighbours,
// so "a=1; =2; b=3" keeps a and b.
TEST(HttpCookie, SplitCutsAtSemicolonsLikeBrowsersSend)
{
    struct Case
    {
        std::string header;
        Cookies expected;
    };
    const Case cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"sid=abc; theme=dark, lang=en", {{"sid", "abc"}, {"theme", "dark"}, {"lang", "en"}}},
        {"a=1; a=2", {{"a", "1"}}},
        {"a=1; ", {{"a", "1"}}},  // no entry for the blank after the last "; "
        {"a=1; ; b=2", {{"a", "1"}, {"b", "2"}}},
        {";;", {}},
        {"flag; x=1", {{"flag", ""}, {"x", "1"}}},
        {"a=1; =2; b=3", {{"a", "1"}, {"b", "3"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(HttpCookie::split(c.header), c.expected);
    }
}

TEST(HttpCookie, SplitReadsOnlyTheView)
{
    std::string text = "a=1; b=2; c=3";
    // The first 8 characters are "a=1; b=2", while the buffer goes on with "; c=3". An entry for c
    // would mean that split() read past the view's length.
    EXPECT_EQ(HttpCookie::split(StringPiece(text.data(), 8)), (Cookies{{"a", "1"}, {"b", "2"}}));
}
