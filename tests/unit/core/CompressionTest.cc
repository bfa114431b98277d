#include "core/Compression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/detail/CodedCache.h"

using namespace morvel;

namespace
{

const std::vector<Coding> kAll = {Coding::BR, Coding::ZSTD, Coding::GZIP};
const std::vector<Coding> kGzipFirst = {Coding::GZIP, Coding::BR, Coding::ZSTD};

}  // namespace

// Accept-Encoding as RFC 9110 12.5.3 reads it: a coding is acceptable with
// its own q, else the q of "*"; ties go to the server's order; identity
// wins only when named (or "*") with a higher q; nothing acceptable is
// identity.
TEST(Compression, NegotiationTable)
{
    struct Case
    {
        const char* accept;  // null: no header
        const std::vector<Coding>* offered;
        const char* chosen;  // null: identity
    };
    const Case cases[] = {
        {nullptr, &kAll, nullptr},
        {"", &kAll, nullptr},
        {"gzip", &kAll, "gzip"},
        {"GZip", &kAll, "gzip"},
        {"x-gzip", &kAll, "gzip"},
        {"gzip, deflate, br, zstd", &kAll, "br"},
        {"gzip, deflate, br, zstd", &kGzipFirst, "gzip"},
        {"gzip;q=0.5, br;q=0.4", &kAll, "gzip"},
        {"gzip;q=0.5, br;q=0.5", &kAll, "br"},
        {"gzip;q=1.0, zstd;q=1.000", &kAll, "zstd"},
        {"br;q=0, gzip", &kAll, "gzip"},
        {"br;q=0, gzip;q=0, zstd;q=0", &kAll, nullptr},
        {"deflate, compress", &kAll, nullptr},
        {"*", &kAll, "br"},
        {"*", &kGzipFirst, "gzip"},
        {"*;q=0.1, gzip;q=0.5", &kAll, "gzip"},
        {"*;q=0.5, br;q=0", &kAll, "zstd"},
        {"*;q=0", &kAll, nullptr},
        {"gzip;q=0.5, identity", &kAll, nullptr},
        {"gzip;q=0.5, identity;q=0.5", &kAll, "gzip"},
        {"gzip;q=0.5", &kAll, "gzip"},
        {"identity;q=0", &kAll, nullptr},
        {"identity;q=0, *;q=0", &kAll, nullptr},
        {"identity;q=0, gzip;q=0.001", &kAll, "gzip"},
        {"gzip ; q=0.8 , br ; Q=0.9", &kAll, "br"},
        {"gzip;level=1;q=0.7", &kAll, "gzip"},
        // the first entry of a coding counts
        {"gzip;q=0, gzip", &kAll, nullptr},
        // garbage entries are ignored, the rest still counts
        {"br;q=abc, gzip", &kAll, "gzip"},
        {"br;q=1.5, gzip;q=0.2", &kAll, "gzip"},
        {"br;q=0.1234, gzip;q=0.2", &kAll, "gzip"},
        {"br;q=-1, gzip;q=0.2", &kAll, "gzip"},
        {"br;q=, gzip;q=0.2", &kAll, "gzip"},
        {"b r, gzip;q=0.2", &kAll, "gzip"},
        {",,;;,", &kAll, nullptr},
        {"\x01\xff", &kAll, nullptr},
        {"gzip", nullptr, nullptr},
    };
    const std::vector<Coding> none;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.accept ? c.accept : "(none)");
        StringPiece accept = c.accept ? StringPiece(c.accept) : StringPiece();
        const std::vector<Coding>& offered = c.offered ? *c.offered : none;
        int i = Compression::negotiate(accept, offered);
        if (c.chosen)
        {
            ASSERT_GE(i, 0);
            EXPECT_STREQ(coding_name(offered[i]), c.chosen);
        }
        else
        {
            EXPECT_EQ(i, -1);
        }
    }
}

TEST(Compression, CompressibleTypes)
{
    struct Case
    {
        const char* type;
        bool by_default;
        bool by_own_list;  // "application/x-custom", "image/*", "+yaml"
    };
    const Case cases[] = {
        {"text/plain", true, false},
        {"text/html; charset=utf-8", true, false},
        {"TEXT/CSS", true, false},
        {"application/json", true, false},
        {"Application/JSON ; charset=utf-8", true, false},
        {"application/problem+json", true, false},
        {"application/javascript", true, false},
        {"application/xml", true, false},
        {"image/svg+xml", true, true},
        {"application/wasm", true, false},
        {"image/png", false, true},
        {"application/octet-stream", false, false},
        {"application/x-custom", false, true},
        {"application/x-custom-2", false, false},
        {"application/jsonx", false, false},
        {"text", false, false},
        {"", false, false},
        {"application/config+yaml", false, true},
    };
    Compression defaults;
    Compression own;
    own.types({"application/x-custom", "image/*", "+yaml", "bad", "/x", "a b/c"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(defaults.compressible(c.type), c.by_default);
        EXPECT_EQ(own.compressible(c.type), c.by_own_list);
    }
    EXPECT_TRUE(defaults.eligible("text/plain", 1024));
    EXPECT_FALSE(defaults.eligible("text/plain", 1023));
    EXPECT_TRUE(Compression().min_size(0).eligible("text/plain", 0));
}

// The order and the levels take names in any case; unknown names and
// levels out of range are left out.
TEST(Compression, Configuration)
{
    Compression c;
    c.codings({"GZIP", "deflate", "zstd", "gzip"});
    ASSERT_EQ(c.offered().size(), 2u);
    EXPECT_EQ(c.offered()[0], Coding::GZIP);
    EXPECT_EQ(c.offered()[1], Coding::ZSTD);

    // Levels change the bytes: gzip 9 codes a repetitive text smaller than
    // gzip 1, and a level out of range keeps the earlier one.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += std::to_string(i % 97) + " lorem ipsum ";
    std::string fast, best, kept;
    ASSERT_EQ(c.encode(Coding::GZIP, text.data(), text.size(), &fast), 0);
    c.level("gzip", 9).level("gzip", 10).level("lzma", 1);
    ASSERT_EQ(c.encode(Coding::GZIP, text.data(), text.size(), &best), 0);
    EXPECT_LT(best.size(), fast.size());
    c.level("gzip", 0);
    ASSERT_EQ(c.encode(Coding::GZIP, text.data(), text.size(), &kept), 0);
    EXPECT_EQ(kept, best);
}

// The cache of coded static files keeps at most its bound in bytes (keys
// counted), drops the least recently used first, and refuses a copy larger
// than the bound.
TEST(Compression, CodedCacheIsBoundedAndDropsTheLeastRecentlyUsed)
{
    detail::CodedCache cache(300);
    auto copy = [](char c) { return std::make_shared<const std::string>(99, c); };
    cache.insert("a", copy('a'));
    cache.insert("b", copy('b'));
    cache.insert("c", copy('c'));
    EXPECT_EQ(cache.bytes(), 300u);
    // a is used again, so b is the one dropped for d.
    ASSERT_TRUE(cache.find("a"));
    cache.insert("d", copy('d'));
    EXPECT_EQ(cache.bytes(), 300u);
    EXPECT_FALSE(cache.find("b"));
    ASSERT_TRUE(cache.find("a"));
    EXPECT_EQ(*cache.find("a"), std::string(99, 'a'));
    EXPECT_TRUE(cache.find("c"));
    EXPECT_TRUE(cache.find("d"));
    cache.insert("big", std::make_shared<const std::string>(298, 'x'));
    EXPECT_FALSE(cache.find("big"));
    EXPECT_EQ(cache.bytes(), 300u);
}
