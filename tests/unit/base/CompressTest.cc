#include "base/Compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/ErrorCode.h"
#include "base/detail/ZlibPieces.h"

using namespace morvel;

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

// Text that compresses well but is not trivially repetitive.
std::string log_like_text(size_t n)
{
    std::string s;
    s.reserve(n + 64);
    for (size_t i = 0; s.size() < n; ++i)
        s += "GET /api/v1/items/" + std::to_string(i * 7919 % 100003) + " 200 OK\n";
    s.resize(n);
    return s;
}

// zlib wrapper (window bits 15), as another producer would send it.
std::string zlib_wrap(const std::string& in)
{
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()),
                        in.size(), Z_BEST_SPEED),
              Z_OK);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Compressor, RoundTrips)
{
    struct Case
    {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"one byte", "x"},
        {"short text", "hello, hello, hello"},
        {"binary with NULs", std::string("\0\1\2\0\xff", 5)},
        {"random (grows when compressed)", random_bytes(10000, 1)},
        {"several megabytes of text", log_like_text(6 * 1024 * 1024)},
        {"several megabytes of zeros", std::string(8 * 1024 * 1024, '\0')},
        {"random megabytes", random_bytes(3 * 1024 * 1024, 2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string packed = "stale";
        ASSERT_EQ(Compressor::gzip(&c.body, &packed), StatusOK);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
        std::string unpacked = "stale";
        ASSERT_EQ(Compressor::ungzip(&packed, &unpacked), StatusOK);
        EXPECT_TRUE(unpacked == c.body);
    }
}

TEST(Compressor, HighlyCompressibleBodyGrowsOutputBuffer)
{
    // 8 MiB of one byte packs to a few KiB, so inflating starts with a small
    // buffer and doubles it many times.
    std::string body(8 * 1024 * 1024, 'a');
    std::string packed, unpacked;
    ASSERT_EQ(Compressor::gzip(body.data(), body.size(), &packed), StatusOK);
    ASSERT_LT(packed.size() * 100, body.size());
    ASSERT_EQ(Compressor::ungzip(packed.data(), packed.size(), &unpacked), StatusOK);
    EXPECT_TRUE(unpacked == body);
}

TEST(Compressor, EmptyInput)
{
    std::string empty, dest = "stale";
    EXPECT_EQ(Compressor::gzip(&empty, &dest), StatusCompressError);
    EXPECT_TRUE(dest.empty());
    dest = "stale";
    EXPECT_EQ(Compressor::gzip(nullptr, 10, &dest), StatusCompressError);
    EXPECT_TRUE(dest.empty());
    dest = "stale";
    EXPECT_EQ(Compressor::ungzip(&empty, &dest), StatusOK);
    EXPECT_TRUE(dest.empty());
}

TEST(Compressor, UngzipAcceptsZlibWrapper)
{
    std::string body = log_like_text(100000);
    std::string unpacked;
    ASSERT_EQ(Compressor::ungzip(zlib_wrap(body).data(), zlib_wrap(body).size(), &unpacked), StatusOK);
    EXPECT_TRUE(unpacked == body);
}

TEST(Compressor, UngzipRejectsCorruptInput)
{
    std::string body = log_like_text(200000);
    std::string packed;
    ASSERT_EQ(Compressor::gzip(&body, &packed), StatusOK);

    std::string flipped = packed;
    flipped[packed.size() / 2] ^= 0x55;
    std::string bad_crc = packed;
    bad_crc[packed.size() - 6] ^= 0x01;  // the CRC-32 of the trailer

    struct Case
    {
        const char* what;
        std::string input;
    };
    const Case cases[] = {
        {"cut short", packed.substr(0, packed.size() / 2)},
        {"trailer cut off", packed.substr(0, packed.size() - 4)},
        {"header only", packed.substr(0, 10)},
        {"plain text", "this is not compressed at all"},
        {"flipped byte", flipped},
        {"wrong checksum", bad_crc},
        {"one byte", "\x1f"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string dest = "stale";
        EXPECT_EQ(Compressor::ungzip(&c.input, &dest), StatusUncompressError);
        EXPECT_TRUE(dest.empty());
    }
}

TEST(Compressor, UngzipIgnoresDataAfterFirstStream)
{
    std::string packed, unpacked;
    ASSERT_EQ(Compressor::gzip(std::string("first").data(), 5, &packed), StatusOK);
    std::string input = packed + "trailing garbage";
    ASSERT_EQ(Compressor::ungzip(&input, &unpacked), StatusOK);
    EXPECT_EQ(unpacked, "first");
}

TEST(Compressor, SmallZlibWindowsGiveSameResult)
{
    // The pieces zlib is fed in and written to do not change the result.
    std::string body = log_like_text(300000) + random_bytes(50000, 3);
    std::string reference;
    ASSERT_EQ(Compressor::gzip(&body, &reference), StatusOK);
    for (size_t piece : {1u, 7u, 4096u, 65536u})
    {
        SCOPED_TRACE(piece);
        std::string packed, unpacked;
        ASSERT_EQ(detail::gzip_in_pieces(body.data(), body.size(), &packed, piece), StatusOK);
        ASSERT_EQ(detail::ungzip_in_pieces(packed.data(), packed.size(), &unpacked, piece), StatusOK);
        EXPECT_TRUE(unpacked == body);
        std::string again;
        ASSERT_EQ(detail::ungzip_in_pieces(reference.data(), reference.size(), &again, piece), StatusOK);
        EXPECT_TRUE(again == body);
        std::string cut;
        EXPECT_EQ(detail::ungzip_in_pieces(packed.data(), packed.size() - 1, &cut, piece), StatusUncompressError);
        EXPECT_TRUE(cut.empty());
    }
}

TEST(Compressor, MethodNames)
{
    EXPECT_STREQ(compress_method_to_str(Compress::GZIP), "gzip");
    EXPECT_STREQ(compress_method_to_str(static_cast<Compress>(1)), "unsupport compression");
    EXPECT_STREQ(compress_method_to_str(static_cast<Compress>(-1)), "unsupport compression");
}
