#include "core/Cors.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvel;

// A configured origin is kept as browsers send origins (RFC 6454
// serialisation), so that the exact comparison with a request's Origin
// finds it; text that names no origin is left out.
TEST(Cors, ConfiguredOriginsMatchTheirSerialisation)
{
    struct Case
    {
        const char* configured;
        // The Origin a browser sends for it; null when nothing is allowed.
        const char* sent;
    };
    const Case cases[] = {
        // configured                   sent
        {"https://a.example", "https://a.example"},
        {"HTTPS://A.Example", "https://a.example"},
        {"https://a.example:443", "https://a.example"},
        {"http://a.example:80", "http://a.example"},
        {"http://a.example:0080", "http://a.example"},
        {"https://a.example:80", "https://a.example:80"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"app+x.y-z://host", "app+x.y-z://host"},
        {"null", "null"},
        {"https://a.example/", nullptr},
        {"https://a.example/path", nullptr},
        {"https://a.example?q", nullptr},
        {"https://user@a.example", nullptr},
        {"a.example", nullptr},
        {"https://", nullptr},
        {"https://:443", nullptr},
        {"https://a.example:", nullptr},
        {"https://a.example:65536", nullptr},
        {"https://a.example:44x", nullptr},
        {"http://[]:80", nullptr},
        {"http://[::1", nullptr},
        {"1http://a.example", nullptr},
        {"://a.example", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configured);
        Cors cors;
        cors.allow_origin(c.configured);
        if (c.sent)
        {
            EXPECT_TRUE(cors.origin_allowed(c.sent));
            EXPECT_FALSE(cors.origin_allowed(std::string(c.sent) + "x"));
        }
        for (const char* other : {"https://a.example", "http://a.example", "null", ""})
        {
            if (!c.sent || std::string(other) != c.sent)
            {
                EXPECT_FALSE(cors.origin_allowed(other)) << other;
            }
        }
    }
}

TEST(Cors, AnyOriginLeavesNullOutWithCredentials)
{
    struct Case
    {
        bool credentials;
        bool null_listed;
        bool null_allowed;
    };
    const Case cases[] = {
        // credentials  "null" listed  "null" allowed
        {false, false, true},
        {true, false, false},
        {true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.credentials << c.null_listed);
        Cors cors;
        cors.allow_any_origin().allow_credentials(c.credentials);
        if (c.null_listed)
            cors.allow_origin("null");
        EXPECT_TRUE(cors.origin_allowed("https://any.example"));
        EXPECT_FALSE(cors.origin_allowed(""));
        EXPECT_EQ(cors.origin_allowed("null"), c.null_allowed);
        EXPECT_EQ(cors.varies_by_origin(), c.credentials);
    }
    // "*" is any origin.
    EXPECT_TRUE(Cors().allow_origin("*").origin_allowed("http://z.example:1"));
}
