#pragma once

#include <cstddef>
#include <string>

namespace morvel
{

enum class Compress : int
{
    GZIP = 0,
};

// "gzip" for GZIP, "unsupport compression" for any other value; a static
// literal.
const char* compress_method_to_str(const Compress& method);

// The content codings a reply may be sent in besides identity (RFC 9110
// 8.4.1): gzip, Brotli (RFC 7932) and Zstandard (RFC 8878).
enum class Coding : int
{
    GZIP = 0,
    BR = 1,
    ZSTD = 2,
};
constexpr int k_coding_count = 3;

// The coding's name in Accept-Encoding and Content-Encoding: "gzip", "br",
// "zstd".
const char* coding_name(Coding coding);

// One-shot coding of whole in-memory bodies: gzip on zlib, Brotli on
// libbrotlienc, zstd on libzstd. Every gzip and Brotli call builds and ends
// its own stream; zstd keeps one context per thread. Any number of threads
// may call at once.
// Results are int codes of ErrorCode: dest is emptied first and receives
// the whole result only on success.
class Compressor
{
public:
    // StatusCompressError for an empty input (an empty body is not
    // compressed) and for a zlib failure. Output has the gzip wrapper.
    static int gzip(const char* data, size_t len, std::string* dest);
    static int gzip(const std::string* src, std::string* dest);
    // At a level of zlib's (1 fastest to 9 smallest, -1 its default).
    static int gzip(const char* data, size_t len, std::string* dest, int level);
    // Brotli at a quality of 0 (fastest) to 11, zstd at a level of 1 to 19
    // (negative ones faster still). Same results as gzip.
    static int brotli(const char* data, size_t len, std::string* dest, int level);
    static int zstd(const char* data, size_t len, std::string* dest, int level);
    // The one of the three that coding names.
    static int encode(Coding coding, int level, const char* data, size_t len, std::string* dest);

    // Accepts gzip- and zlib-wrapped data; bytes after the end of the first
    // stream are ignored. An empty input is StatusOK with an empty result;
    // corrupt, truncated or foreign data is StatusUncompressError. The
    // output is not limited in size.
    static int ungzip(const char* data, size_t len, std::string* dest);
    static int ungzip(const std::string* src, std::string* dest);

    // As above, but an output longer than limit bytes is
    // StatusUncompressError (dest empty); inflating stops as soon as the
    // limit is passed, so a small bomb costs about limit bytes of memory.
    // SIZE_MAX is no limit.
    static int ungzip(const char* data, size_t len, std::string* dest, size_t limit);
    static int ungzip(const std::string* src, std::string* dest, size_t limit);
};

}  // namespace morvel
