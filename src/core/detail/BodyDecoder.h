#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/StringPiece.h"

namespace morvel
{
namespace detail
{

// Undoes a body's Content-Encoding as its pieces arrive: gzip (and x-gzip),
// deflate (zlib format, or raw deflate as some clients send it), br and
// zstd, stacked codings in reverse order of the list ("gzip, br" is br
// undone first), identity skipped.
// Memory is bounded whatever the ratio: each coding decodes into its own
// output block of k_block bytes, handed on at once, and the decoded bytes
// are capped: past the cap decoding stops at once (never more than the cap
// and one block is produced). A coding's intermediate output is capped
// too, a little above the cap (empty deflate blocks or zstd frames would
// otherwise let a small body keep a decoder busy without end). zstd
// windows are limited to 8 MiB (RFC 9659), brotli's are at most 16 MiB.
// Errors: a Result; the first failure sticks, later calls return it.
// Threads: one at a time; decoders share nothing.
class BodyDecoder
{
public:
    enum Result
    {
        OK = 0,
        // More than the cap decoded.
        TOO_LARGE,
        // Not data of the coding, or bytes after its end.
        CORRUPT,
        // The body ended inside a coding's stream.
        TRUNCATED,
        // A coding this decoder does not know.
        UNKNOWN_CODING,
        // More than k_max_codings codings stacked.
        TOO_MANY_CODINGS,
        // The sink returned non-zero.
        STOPPED,
    };

    // Decoded bytes, valid during the call only; non-zero stops decoding.
    using Sink = std::function<int(const char* data, size_t size)>;

    static constexpr size_t k_block = 64 * 1024;
    static constexpr size_t k_max_codings = 4;

    // codings: a Content-Encoding value (a comma-separated list, any case);
    // cap: decoded bytes allowed, SIZE_MAX none. An unknown or too long
    // list is reported by result() and every feed.
    BodyDecoder(const StringPiece& codings, size_t cap);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // The next piece of the coded body; decoded bytes go to sink, or are
    // only counted when sink is empty.
    Result feed(const void* data, size_t size, const Sink& sink = nullptr);
    // The body has ended: anything held back goes to sink; TRUNCATED when a
    // coding's stream is incomplete.
    Result finish(const Sink& sink = nullptr);

    Result result() const { return result_; }
    // Decoded bytes so far.
    uint64_t decoded() const { return decoded_; }
    // No coding to undo (none, or identity only): feed passes bytes through.
    bool identity() const { return stages_.empty(); }

    // A whole body at once into out (emptied first; on failure it holds
    // what was decoded before it).
    static Result decode(const StringPiece& codings, const char* data, size_t size, size_t cap,
                         std::string* out);
    // The result's name, for messages: "too large", "corrupt data", ...
    static const char* describe(Result result);
    // The coding names decoded here (gzip, x-gzip, deflate, br, zstd,
    // identity), any case.
    static bool known_coding(const StringPiece& name);

    class Stage;

private:
    Result push(size_t index, const unsigned char* data, size_t size, const Sink& sink);
    Result emit(const unsigned char* data, size_t size, const Sink& sink);

    // In the order they are undone: the last coding listed first.
    std::vector<std::unique_ptr<Stage>> stages_;
    size_t cap_;
    uint64_t decoded_ = 0;
    Result result_ = OK;
};

}  // namespace detail
}  // namespace morvel
