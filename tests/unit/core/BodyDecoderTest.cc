#include "core/detail/BodyDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/Compress.h"

using namespace morvel;
using morvel::detail::BodyDecoder;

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

std::string log_like_text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "POST /api/v1/items/" + std::to_string(i * 7919 % 100003) + " 201 Created\n";
    s.resize(n);
    return s;
}

// zlib's deflate with window bits 31 (gzip), 15 (zlib) or -15 (raw).
std::string zlib_deflate(const std::string& in, int window_bits)
{
    z_stream strm{};
    EXPECT_EQ(deflateInit2(&strm, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&strm, in.size()) + 16, '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    strm.avail_in = static_cast<uInt>(in.size());
    strm.next_out = reinterpret_cast<Bytef*>(&out[0]);
    strm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    return out;
}

std::string brotli(const std::string& in)
{
    std::string out;
    if (!in.empty())
    {
        EXPECT_EQ(Compressor::brotli(in.data(), in.size(), &out, 11), 0);
    }
    return out;
}

std::string zstd(const std::string& in)
{
    std::string out;
    if (!in.empty())
    {
        EXPECT_EQ(Compressor::zstd(in.data(), in.size(), &out, 19), 0);
    }
    return out;
}

// One way to code a body, under the name a Content-Encoding gives it.
struct Coder
{
    const char* name;
    std::string (*code)(const std::string&);
    // The format carries a check of the decoded bytes (gzip's CRC, zlib's
    // Adler-32), so any changed byte is caught.
    bool checked;
};

const Coder k_coders[] = {
    // Content-Encoding, coder, checked
    {"gzip", [](const std::string& s) { return zlib_deflate(s, 31); }, true},
    {"x-gzip", [](const std::string& s) { return zlib_deflate(s, 31); }, true},
    {"deflate", [](const std::string& s) { return zlib_deflate(s, 15); }, true},
    // Raw deflate, as some browsers send "deflate".
    {"Deflate", [](const std::string& s) { return zlib_deflate(s, -15); }, false},
    {"br", brotli, false},
    {"zstd", zstd, false},
};

// Feeds coded in pieces of `piece` bytes; the decoded bytes joined.
BodyDecoder::Result decode_in_pieces(BodyDecoder& decoder, const std::string& coded, size_t piece,
                                     std::string* out)
{
    BodyDecoder::Sink append = [out](const char* data, size_t n) {
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, BodyDecoder::k_block);
        out->append(data, n);
        return 0;
    };
    for (size_t at = 0; at < coded.size(); at += piece)
    {
        BodyDecoder::Result r =
            decoder.feed(coded.data() + at, std::min(piece, coded.size() - at), append);
        if (r != BodyDecoder::OK)
            return r;
    }
    return decoder.finish(append);
}

}  // namespace

TEST(BodyDecoder, RoundTripsEveryCodingInAnyPieces)
{
    const std::string bodies[] = {
        log_like_text(300 * 1024),   // many output blocks from few input bytes
        random_bytes(70 * 1024, 3),  // more than one block, incompressible
        "x",
    };
    const size_t pieces[] = {1, 7, 4093, SIZE_MAX};
    for (const Coder& coder : k_coders)
        for (const std::string& body : bodies)
        {
            std::string coded = coder.code(body);
            for (size_t piece : pieces)
            {
                if (piece == 1 && body.size() > 100 * 1024)
                    piece = 3;  // keeps the slowest coder's run short
                SCOPED_TRACE(std::string(coder.name) + " body " + std::to_string(body.size()) +
                             " piece " + std::to_string(piece));
                BodyDecoder decoder(coder.name, SIZE_MAX);
                std::string out;
                EXPECT_EQ(decode_in_pieces(decoder, coded, piece, &out), BodyDecoder::OK);
                EXPECT_TRUE(out == body);
                EXPECT_EQ(decoder.decoded(), body.size());

                // Counting only: the same total, nothing kept.
                BodyDecoder counter(coder.name, SIZE_MAX);
                for (size_t at = 0; at < coded.size(); at += piece)
                    ASSERT_EQ(counter.feed(coded.data() + at, std::min(piece, coded.size() - at)),
                              BodyDecoder::OK);
                EXPECT_EQ(counter.finish(), BodyDecoder::OK);
                EXPECT_EQ(counter.decoded(), body.size());
            }
        }
}

TEST(BodyDecoder, CapHoldsAtOneByteEitherSide)
{
    const std::string body = log_like_text(100 * 1024 + 1);
    struct Case
    {
        size_t cap;
        BodyDecoder::Result result;
    } cases[] = {
        // cap, result
        {body.size(), BodyDecoder::OK},
        {body.size() + 1, BodyDecoder::OK},
        {body.size() - 1, BodyDecoder::TOO_LARGE},
        {0, BodyDecoder::TOO_LARGE},
    };
    for (const Coder& coder : k_coders)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(coder.name) + " cap " + std::to_string(c.cap));
            std::string out;
            EXPECT_EQ(BodyDecoder::decode(coder.name, coder.code(body).data(),
                                          coder.code(body).size(), c.cap, &out),
                      c.result);
            EXPECT_LE(out.size(), c.cap);
        }
    // An empty body decodes to nothing, within a cap of 0.
    std::string out;
    EXPECT_EQ(BodyDecoder::decode("gzip", "", 0, 0, &out), BodyDecoder::OK);
}

TEST(BodyDecoder, BombStopsAtCap)
{
    // 64 MiB of zeros: about 1000 times its gzip size, far more for br and
    // zstd.
    const std::string zeros(64 << 20, '\0');
    const size_t cap = 1 << 20;
    for (const Coder& coder : k_coders)
    {
        std::string coded = coder.code(zeros);
        SCOPED_TRACE(std::string(coder.name) + " " + std::to_string(coded.size()) + " bytes");
        EXPECT_LE(coded.size() * 1000, zeros.size());
        BodyDecoder decoder(coder.name, cap);
        size_t handed = 0, largest = 0;
        BodyDecoder::Result r = BodyDecoder::OK;
        for (size_t at = 0; at < coded.size() && r == BodyDecoder::OK; at += 1024)
            r = decoder.feed(coded.data() + at, std::min<size_t>(1024, coded.size() - at),
                             [&](const char*, size_t n) {
                                 handed += n;
                                 largest = std::max(largest, n);
                                 return 0;
                             });
        EXPECT_EQ(r, BodyDecoder::TOO_LARGE);
        EXPECT_EQ(decoder.finish(), BodyDecoder::TOO_LARGE);  // sticks
        EXPECT_LE(handed, cap);
        EXPECT_LE(largest, BodyDecoder::k_block);
        EXPECT_LE(decoder.decoded(), cap + BodyDecoder::k_block);
    }
}

TEST(BodyDecoder, PaddingInAnInnerCodingStopsNearCap)
{
    // Raw deflate of a million empty stored blocks before one byte: 5 MB
    // that decode to one byte, then br over it, which makes it tiny. The
    // inner coding's output passes the cap long before anything is decoded.
    std::string padded;
    for (int i = 0; i < 1000000; ++i)
        padded.append("\x00\x00\x00\xff\xff", 5);
    padded += zlib_deflate("x", -15);
    std::string out;
    ASSERT_EQ(BodyDecoder::decode("deflate", padded.data(), padded.size(), 1, &out),
              BodyDecoder::OK);
    EXPECT_EQ(out, "x");
    std::string coded = brotli(padded);
    ASSERT_LT(coded.size(), 10000u);
    EXPECT_EQ(BodyDecoder::decode("deflate, br", coded.data(), coded.size(), 1000, &out),
              BodyDecoder::TOO_LARGE);
    EXPECT_EQ(BodyDecoder::decode("deflate, br", coded.data(), coded.size(), 10 << 20, &out),
              BodyDecoder::OK);
    EXPECT_EQ(out, "x");
}

TEST(BodyDecoder, CorruptAndTruncatedInputAreErrors)
{
    const std::string body = log_like_text(50 * 1024);
    for (const Coder& coder : k_coders)
    {
        std::string coded = coder.code(body);
        std::string flipped = coded;
        flipped[coded.size() / 2] = static_cast<char>(flipped[coded.size() / 2] ^ 0x55);
        struct Case
        {
            const char* what;
            std::string input;
            BodyDecoder::Result result;
        } cases[] = {
            // what, input, result
            {"garbage", "this is not coded at all, not even a little", BodyDecoder::CORRUPT},
            {"flipped byte", flipped, BodyDecoder::CORRUPT},
            {"last byte cut", coded.substr(0, coded.size() - 1), BodyDecoder::TRUNCATED},
            {"half", coded.substr(0, coded.size() / 2), BodyDecoder::TRUNCATED},
            {"junk after the end", coded + "junk", BodyDecoder::CORRUPT},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(coder.name) + ": " + c.what);
            // A changed byte inside raw deflate, br or zstd (without its
            // optional checksum) may still be a valid stream.
            if (!coder.checked && c.what == std::string("flipped byte"))
                continue;
            for (size_t piece : {size_t(7), c.input.size()})
            {
                BodyDecoder decoder(coder.name, SIZE_MAX);
                std::string out;
                EXPECT_EQ(decode_in_pieces(decoder, c.input, piece, &out), c.result);
                EXPECT_EQ(decoder.feed("x", 1), c.result);  // the failure sticks
            }
        }
    }
}

TEST(BodyDecoder, CodingListsAreUndoneInReverseOrder)
{
    const std::string body = log_like_text(20000);
    std::string gz = zlib_deflate(body, 31);
    struct Case
    {
        const char* codings;
        std::string coded;
        BodyDecoder::Result result;
    } cases[] = {
        // Content-Encoding, coded body, result
        {"gzip, br", brotli(gz), BodyDecoder::OK},
        {" GZIP ,zstd", zstd(gz), BodyDecoder::OK},
        {"gzip, identity, br", brotli(gz), BodyDecoder::OK},
        {"br, gzip", brotli(gz), BodyDecoder::CORRUPT},
        {"deflate, deflate", zlib_deflate(zlib_deflate(body, -15), 15), BodyDecoder::OK},
        {"identity", body, BodyDecoder::OK},
        {"", body, BodyDecoder::OK},
        {"gzip, compress", gz, BodyDecoder::UNKNOWN_CODING},
        {"gzip;q=1", gz, BodyDecoder::UNKNOWN_CODING},
        {"gzip, gzip, gzip, gzip, gzip", gz, BodyDecoder::TOO_MANY_CODINGS},
        // Members one after another.
        {"gzip", gz + zlib_deflate("tail", 31), BodyDecoder::OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.codings + "\"");
        for (size_t piece : {size_t(1), size_t(7), c.coded.size()})
        {
            BodyDecoder decoder(c.codings, SIZE_MAX);
            std::string out;
            EXPECT_EQ(decode_in_pieces(decoder, c.coded, piece, &out), c.result);
            if (c.result == BodyDecoder::OK)
            {
                EXPECT_TRUE(out == body || out == body + "tail");
            }
        }
    }
    EXPECT_TRUE(BodyDecoder("identity", 0).identity());
    EXPECT_FALSE(BodyDecoder("gzip", 0).identity());
    EXPECT_EQ(BodyDecoder("gzip, foo", 0).result(), BodyDecoder::UNKNOWN_CODING);
    EXPECT_TRUE(BodyDecoder::known_coding("X-GZIP"));
    EXPECT_FALSE(BodyDecoder::known_coding("compress"));
}

TEST(BodyDecoder, SinkCanStopDecoding)
{
    std::string coded = zlib_deflate(log_like_text(200 * 1024), 31);
    BodyDecoder decoder("gzip", SIZE_MAX);
    int calls = 0;
    EXPECT_EQ(decoder.feed(coded.data(), coded.size(),
                           [&](const char*, size_t) { return ++calls == 2 ? 1 : 0; }),
              BodyDecoder::STOPPED);
    EXPECT_EQ(calls, 2);
}
