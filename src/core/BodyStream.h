#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/StringPiece.h"
#include "workflow/HttpMessage.h"

class SeriesWork;

namespace morvel
{

class HttpReq;
class HttpResp;

namespace detail
{
class DecodedCounter;
}  // namespace detail

// A piece of a streamed body that its application has held
// (BodyStream::hold): the connection reads nothing more until resume(), so
// a slow consumer (a disk, another server) holds the client back instead
// of the body piling up in memory.
// Lifetime: shared; piece() views a copy the hold owns, valid as long as
// the hold lives, whatever happens to the request.
// Threads: resume() from any thread, once (later calls do nothing); a hold
// destroyed without it resumes. After the request has gone (the client
// left, the server stopped) it does nothing: a hold may outlive its
// request safely.
class BodyHold
{
public:
    struct Link;

    BodyHold(std::shared_ptr<Link> link, const char* data, size_t size);
    ~BodyHold();
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;

    StringPiece piece() const { return StringPiece(piece_); }
    void resume();

private:
    std::shared_ptr<Link> link_;
    std::string piece_;
    std::atomic<bool> resumed_{false};
};

// The body of a request whose route streams it (BluePrint::ROUTE_STREAM):
// the route's handler gets it with the header block, before any byte of the
// body has been read, and says what to do with each piece as it arrives;
// the body is never kept, in memory or on disk. The end handler then
// answers, as a route's handler does, once the whole body has arrived.
//
// The last piece may still be held when the body ends: the end handler
// then waits for its resume() (and runs on that thread), so that it never
// answers before the application is done with the body.
//
// Pieces come with chunked framing removed and any Content-Encoding still
// applied (its decoded size is counted against the route's body limit all
// the same). A body that never ends (the client left, a limit passed, an
// error returned by the piece callback) gets no end handler: the abort
// callback runs instead, and the engine answers (413, 503 or 400) or
// closes.
//
// Threads: the piece callbacks run on the connection's event loop, one at
// a time, and must not block; the end handler where a route's handler
// runs; the abort callback on the thread that ends the request.
// Ownership: the request owns the stream and the callbacks it holds; they
// are destroyed with it.
class BodyStream : public protocol::HttpBodySink
{
public:
    // A piece of the body, valid during the call only (hold() keeps it).
    // 0 goes on; an errno value fails the request: EMSGSIZE is 413, ENOSPC
    // 503, anything else 400.
    using PieceFunc = std::function<int(const StringPiece& piece)>;
    using EndFunc = std::function<void(const HttpReq*, HttpResp*)>;
    // The error the body ended with (ECONNRESET when the client left).
    using AbortFunc = std::function<void(int error)>;

    explicit BodyStream(protocol::HttpMessage* msg);
    ~BodyStream() override;

    void on_piece(PieceFunc func) { piece_ = std::move(func); }
    void on_end(EndFunc func) { end_ = std::move(func); }
    void on_abort(AbortFunc func) { abort_ = std::move(func); }

    // Only inside the piece callback: holds the current piece (a copy of
    // it, of at most one read's size) and stops input until the hold's
    // resume().
    std::shared_ptr<BodyHold> hold();

    // Body bytes delivered so far.
    uint64_t received() const { return received_; }
    // The body has ended, or failed: no piece comes any more.
    bool ended() const { return ended_; }

    // ---- what the server sets and calls ------------------------------------

    // The decoded size of a coded body counted against cap.
    void count_decoded(const StringPiece& codings, size_t cap);
    const EndFunc& end_handler() const { return end_; }
    // Calls func now when no hold is open, else as a step of series once
    // the last one is resumed.
    void run_after_holds(SeriesWork* series, std::function<void()> func);

    int body_piece(const void* data, size_t size) override;
    int body_end() override;
    void body_abort(int error) override;

private:
    // From now on a hold's resume() does nothing.
    void unlink();
    // The body will not end: the abort callback, once.
    void aborted(int error);

    std::shared_ptr<BodyHold::Link> link_;
    PieceFunc piece_;
    EndFunc end_;
    AbortFunc abort_;
    std::unique_ptr<detail::DecodedCounter> counter_;
    // The piece being delivered, for hold(); null outside the callback.
    const char* current_ = nullptr;
    size_t current_size_ = 0;
    bool held_ = false;
    // The body has ended, or its abort callback has run.
    bool ended_ = false;
    // The error this stream failed the request with itself.
    int error_ = 0;
    uint64_t received_ = 0;
};

// A streaming route's handler: runs once, with the request's header block
// and route data, on the connection's event loop, before the body; it sets
// the stream's callbacks. It may fill the response too (the end handler
// then adds to it).
using StreamHandler = std::function<void(const HttpReq*, HttpResp*, BodyStream*)>;

}  // namespace morvel
