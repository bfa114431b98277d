#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/detail/BodyDecoder.h"
#include "core/detail/TempFile.h"
#include "util/StringPiece.h"
#include "workflow/HttpMessage.h"

namespace morvel
{
namespace detail
{

// The bytes of spilled request bodies a server has on disk at one time,
// all its requests together, against its limit. Owned by the server, which
// outlives its requests.
// Threads: any; one atomic count.
class SpillBudget
{
public:
    explicit SpillBudget(uint64_t limit = UINT64_MAX) : limit_(limit) {}
    void set_limit(uint64_t limit) { limit_ = limit; }
    // Takes n bytes; false (nothing taken) when they would pass the limit.
    bool take(uint64_t n);
    void give_back(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> used_{0};
    uint64_t limit_;
};

// The decoded size of a body under a Content-Encoding, counted as its
// pieces arrive, nothing kept: a body that decodes past the cap fails at
// that piece (EMSGSIZE), one that is not data of its coding at the piece
// that shows it (EBADMSG). Shared by the spool and a streamed body, so that
// a route's limit bounds what the body decodes to whichever way it is read.
class DecodedCounter
{
public:
    // codings: the Content-Encoding value; an unknown coding is not
    // counted (the body stays as sent, as body() gives it).
    DecodedCounter(const StringPiece& codings, size_t cap) : decoder_(codings, cap) {}
    // 0, or -1 with errno (HttpBodySink::body_piece's contract).
    int piece(const void* data, size_t size);
    int end();
    bool counting() const;

private:
    int result(BodyDecoder::Result result);

    BodyDecoder decoder_;
};

// Where a request's body goes while it arrives (the HttpBodySink the server
// sets from the request's head hook): in memory up to the threshold, past it
// in an unnamed temporary file in the spill directory (TempFile.h), which
// then holds every byte. The body is kept as sent: chunked framing removed,
// any Content-Encoding still applied (the request decodes it when read).
// Spilled bytes are counted against the server's SpillBudget; a body that
// would pass it fails with ENOSPC (503), and memory does not fill instead.
// Errors of the file (open, write) fail with ENOSPC too.
//
// Threads: the sink calls come on the connection's thread; the reads after
// the body has ended on the request's. Ownership: the request owns it; the
// file is closed and the budget given back when it is destroyed.
class BodySpool : public protocol::HttpBodySink
{
public:
    // expected: the Content-Length, or 0 when unknown (chunked); a body
    // expected to fit in memory has its block allocated once.
    BodySpool(size_t threshold, const std::string& dir, SpillBudget* budget, uint64_t expected);
    ~BodySpool() override;

    // Counts the decoded size of the coded body against cap as it arrives.
    void count_decoded(const StringPiece& codings, size_t cap);

    int body_piece(const void* data, size_t size) override;
    int body_end() override;

    // The body so far: in memory (fd() < 0) or in the file.
    uint64_t size() const { return size_; }
    int fd() const { return file_.get(); }
    bool spilled() const { return file_.get() >= 0; }
    // The spill directory.
    const std::string& dir() const { return dir_; }
    // The memory body; empty once spilled.
    std::string& memory() { return memory_; }
    // Calls piece for the body's bytes in order, in blocks of at most
    // BodyDecoder::k_block read from the file (the memory body as one
    // piece); a non-zero return of piece stops and is returned. -1 with
    // errno when the file cannot be read.
    int read(const std::function<int(const char* data, size_t size)>& piece) const;

private:
    int spill(const void* data, size_t size);

    size_t threshold_;
    const std::string& dir_;
    SpillBudget* budget_;
    std::string memory_;
    UniqueFd file_;
    uint64_t size_ = 0;
    // Bytes taken from budget_.
    uint64_t taken_ = 0;
    std::unique_ptr<DecodedCounter> counter_;
};

}  // namespace detail
}  // namespace morvel
