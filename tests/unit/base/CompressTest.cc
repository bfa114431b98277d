#include "base/Compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/ErrorCode.h"
#include "base/detail/ZlibPieces.h"

using namespace morvel;

namespace
{

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes in every run and a
// failure can be repeated. Each byte is the low eight bits of one draw.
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
    // The numbers jump about (0, 7919, 15838, and 2944 at i = 13), so lines share their frame but
    // not their digits. A line has at most 32 characters, so the overshoot past n fits the 64
    // bytes reserved, and resize then cuts to exactly n.
    for (size_t i = 0; s.size() < n; ++i)
        s += "GET /api/v1/items/" + std::to_string(i * 7919 % 100003) + " 200 OK\n";
    s.resize(n);
    return s;
}

// zlib wrapper (window bits 15), as another producer would send it.
std::string zlib_wrap(const std::string& in)
{
    // n goes in as the worst-case capacity and comes back as the size really written, so the
    // string has to be cut to it afterwards.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &n,
                        reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_BEST_SPEED),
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
    // The string with NULs needs its explicit length of 5; built from the literal alone it would
    // end at the first NUL and be empty.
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
        // A gzip stream has a header of at least 10 bytes and a trailer of 8, hence 18. The next
        // two checks are its magic bytes.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
        std::string unpacked = "stale";
        ASSERT_EQ(Compressor::ungzip(&packed, &unpacked), StatusOK);
        // EXPECT_TRUE on a comparison, because EXPECT_EQ would print megabytes of body on failure.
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
    // Guards the premise of the test: 8388608 bytes must pack to at most 83886, or the output
    // buffer would not have to grow as often as intended.
    ASSERT_LT(packed.size() * 100, body.size());
    ASSERT_EQ(Compressor::ungzip(packed.data(), packed.size(), &unpacked), StatusOK);
    EXPECT_TRUE(unpacked == body);
}

TEST(Compressor, EmptyInput)
{
    // The two directions differ on purpose in what is expected: packing nothing is an error, while
    // unpacking nothing succeeds with an empty result. A null source with a non-zero length is an
    // error as well. The destination is emptied in all three cases.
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
    // The body is wrapped twice, once for the pointer and once for the length. Both results are
    // identical, and the temporaries live until the call has returned.
    ASSERT_EQ(Compressor::ungzip(zlib_wrap(body).data(), zlib_wrap(body).size(), &unpacked),
              StatusOK);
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
    // The trailer is four bytes of CRC-32, at size - 8 to size - 5, then four of length. Offset
    // size - 6 therefore changes the checksum and leaves data and length intact.
    bad_crc[packed.size() - 6] ^= 0x01;  // the CRC-32 of the trailer

    struct Case
    {
        const char* what;
        std::string input;
    };
    // "Trailer cut off" drops just the length field, so the compressed data is complete and still
    // has to be refused.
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
        // Output unpacked before the error was found must not remain in the destination.
        EXPECT_TRUE(dest.empty());
    }
}

TEST(Compressor, UngzipIgnoresDataAfterFirstStream)
{
    std::string packed, unpacked;
    // The length 5 leaves out the terminating NUL, and the temporary string lives until gzip
    // returns.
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
    // Pieces of 1 and 7 bytes split even the gzip header and trailer across several zlib calls.
    for (size_t piece : {1u, 7u, 4096u, 65536u})
    {
        SCOPED_TRACE(piece);
        std::string packed, unpacked;
        ASSERT_EQ(detail::gzip_in_pieces(body.data(), body.size(), &packed, piece), StatusOK);
        ASSERT_EQ(
            detail::ungzip_in_pieces(packed.data(), packed.size(), &unpacked, piece, SIZE_MAX),
            StatusOK);
        EXPECT_TRUE(unpacked == body);
        // The packed bytes may differ between piece sizes, so packed is never compared with
        // reference; what counts is that both unpack to the same body.
        std::string again;
        ASSERT_EQ(
            detail::ungzip_in_pieces(reference.data(), reference.size(), &again, piece, SIZE_MAX),
            StatusOK);
        EXPECT_TRUE(again == body);
        std::string cut;
        EXPECT_EQ(detail::ungzip_in_pieces(packed.data(), packed.size() - 1, &cut, piece, SIZE_MAX),
                  StatusUncompressError);
        EXPECT_TRUE(cut.empty());
    }
}

TEST(Compressor, UngzipWithLimitRefusesLargerOutput)
{
    const std::string text = log_like_text(100000);
    // Packs to a few KiB: the kind of body that is small on the wire.
    const std::string zeros(4 * 1024 * 1024, '\0');
    std::string text_packed, zeros_packed;
    ASSERT_EQ(Compressor::gzip(&text, &text_packed), StatusOK);
    ASSERT_EQ(Compressor::gzip(&zeros, &zeros_packed), StatusOK);
    const std::string text_zlib = zlib_wrap(text);

    struct Case
    {
        const char* what;
        const std::string* input;
        size_t limit;
        const std::string* expected;  // null: refused
    };
    // The limit is inclusive and applies to the unpacked size: with 100000 bytes of text, a limit
    // of 100000 passes and 99999 is refused. The 4 MiB of zeros are refused at 1 MiB although
    // their packed form is far smaller than that.
    const Case cases[] = {
        {"limit is the exact size", &text_packed, text.size(), &text},
        {"one byte short", &text_packed, text.size() - 1, nullptr},
        {"far above", &text_packed, text.size() * 10, &text},
        {"no limit", &text_packed, SIZE_MAX, &text},
        {"zero", &text_packed, 0, nullptr},
        {"zlib wrapper, exact", &text_zlib, text.size(), &text},
        {"zlib wrapper, short", &text_zlib, text.size() - 1, nullptr},
        {"bomb above the limit", &zeros_packed, 1024 * 1024, nullptr},
        {"bomb within the limit", &zeros_packed, zeros.size(), &zeros},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string dest = "stale";
        int ret = Compressor::ungzip(c.input, &dest, c.limit);
        if (c.expected)
        {
            EXPECT_EQ(ret, StatusOK);
            EXPECT_TRUE(dest == *c.expected);
        }
        else
        {
            EXPECT_EQ(ret, StatusUncompressError);
            EXPECT_TRUE(dest.empty());
        }
        // The same verdict when zlib is fed and drained in small windows.
        for (size_t piece : {1u, 7u, 4096u})
        {
            SCOPED_TRACE(piece);
            std::string small = "stale";
            // Compared with ret and dest of the public call, so the case table need not be
            // repeated; after a refusal both destinations are empty.
            EXPECT_EQ(
                detail::ungzip_in_pieces(c.input->data(), c.input->size(), &small, piece, c.limit),
                ret);
            EXPECT_TRUE(small == dest);
        }
    }

    // Limits do not change how empty or corrupt input ends.
    std::string empty, dest = "stale";
    // Nothing is unpacked, so even a limit of 0 is not exceeded.
    EXPECT_EQ(Compressor::ungzip(&empty, &dest, 0), StatusOK);
    EXPECT_TRUE(dest.empty());
    std::string cut = text_packed.substr(0, text_packed.size() / 2);
    EXPECT_EQ(Compressor::ungzip(&cut, &dest, SIZE_MAX), StatusUncompressError);
    EXPECT_TRUE(dest.empty());
}

TEST(Compressor, MethodNames)
{
    EXPECT_STREQ(compress_method_to_str(Compress::GZIP), "gzip");
    // Values without a listed name get a fixed fallback text, pinned here with its spelling,
    // instead of a null pointer.
    EXPECT_STREQ(compress_method_to_str(static_cast<Compress>(1)), "unsupport compression");
    EXPECT_STREQ(compress_method_to_str(static_cast<Compress>(-1)), "unsupport compression");
}

namespace
{

std::string decode(Coding coding, const std::string& in)
{
    std::string out;
    if (coding == Coding::GZIP)
    {
        EXPECT_EQ(Compressor::ungzip(&in, &out), StatusOK);
    }
    else if (coding == Coding::ZSTD)
    {
        out.resize(ZSTD_getFrameContentSize(in.data(), in.size()));
        EXPECT_EQ(ZSTD_decompress(&out[0], out.size(), in.data(), in.size()), out.size());
    }
    else
    {
        out.resize(1 << 22);
        size_t size = out.size();
        EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                          &size, reinterpret_cast<uint8_t*>(&out[0])),
                  BROTLI_DECODER_RESULT_SUCCESS);
        out.resize(size);
    }
    return out;
}

}  // namespace

// Every coding at its lowest and highest level decodes back, with its own
// magic where it has one; an empty input is refused as gzip's is.
TEST(Compress, CodingsRoundTrip)
{
    struct Case
    {
        Coding coding;
        int level;
    };
    const Case cases[] = {{Coding::GZIP, 1}, {Coding::GZIP, 9}, {Coding::BR, 0},
                          {Coding::BR, 11},  {Coding::ZSTD, 1}, {Coding::ZSTD, 19}};
    const std::string inputs[] = {"x", log_like_text(300000), random_bytes(70000, 3)};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(coding_name(c.coding)) + " " + std::to_string(c.level));
        for (const std::string& in : inputs)
        {
            std::string coded;
            ASSERT_EQ(Compressor::encode(c.coding, c.level, in.data(), in.size(), &coded),
                      StatusOK);
            EXPECT_EQ(decode(c.coding, coded), in);
            if (c.coding == Coding::GZIP)
            {
                EXPECT_EQ(coded.substr(0, 2), "\x1f\x8b");
            }
            if (c.coding == Coding::ZSTD)
            {
                EXPECT_EQ(coded.substr(0, 4), "\x28\xb5\x2f\xfd");
            }
        }
        std::string empty = "left";
        EXPECT_EQ(Compressor::encode(c.coding, c.level, "", 0, &empty), StatusCompressError);
        EXPECT_TRUE(empty.empty());
    }
    EXPECT_STREQ(coding_name(Coding::BR), "br");
    EXPECT_STREQ(coding_name(Coding::ZSTD), "zstd");
    EXPECT_STREQ(coding_name(Coding::GZIP), "gzip");
}
