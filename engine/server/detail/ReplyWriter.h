#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <sys/uio.h>

#include "net/detail/SocketIo.h"
#include "workflow/CommMessage.h"

namespace server_detail
{

// The part of a reply still to be written: its output segments in order,
// each a block of the reply message's own memory (nothing is copied: the
// message lives until the write has ended). A turn writes, from the first
// unwritten byte on, whatever the socket takes now: one gathering write
// (one sendmsg, or over TLS one record of up to 16 KiB per SSL_write), and
// ends with everything written, with the socket full, or with a failure.
//
// A reply whose segments include file regions (null vectors, see
// CommMessageOut::encode) takes start_regions instead of start, and its
// turns go on past one write: on a plain socket the memory before a region
// goes out with MSG_MORE and the region with sendfile(2), over TLS the
// region is read in steps of TLS_FILE_BUFFER bytes into a buffer the
// writer holds while it writes the region, and encrypted from there. Such
// a turn ends once it has written its budget (over TLS it may finish the
// buffer it is on) and yields (PAUSED), so that one large file does not
// hold the event loop; what the writer holds does not grow with the
// regions' sizes. A file that ends before its region does fails the write
// with EIO, a failed read with its errno: the peer gets fewer bytes than
// announced, never other ones.
//
// One thread at a time: the reply's thread for the first turn, the
// connection's loop for the later ones (handed over through the loop's
// queue).
class ReplyWriter
{
public:
    enum Result
    {
        DONE,    // nothing left
        BLOCKED, // the socket is full: the next turn waits for room
        FAILED,  // with errno, or with *ssl_error set for TLS
        PAUSED,  // the turn's budget is spent, the socket may take more:
                 // the next turn is the writer's to ask for (file regions
                 // only)
    };

    // Bytes a turn writes at most when the reply has file regions.
    static constexpr size_t TURN_BUDGET = 1 << 20;
    // A region over TLS is read into a buffer this large.
    static constexpr size_t TLS_FILE_BUFFER = 64 * 1024;

    // turn_budget: another budget, for tests that want turns to end
    // sooner.
    explicit ReplyWriter(size_t turn_budget = TURN_BUDGET) : budget_(turn_budget) {}
    ~ReplyWriter() { clear(); }
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    // The first turn, straight from the message's encoded vectors, which
    // may live on the caller's stack (total: their byte count), none of
    // them a file region. What the socket does not take now is kept for
    // the next turns.
    Result start(int fd, SSL *ssl, const struct iovec *iov, int cnt, size_t total, int *ssl_error);

    // The first turn of vectors of out's encode that include file regions
    // (out->file_region tells them; it is not asked again later). The
    // vectors are copied before anything is written.
    Result start_regions(int fd, SSL *ssl, const CommMessageOut *out, const struct iovec *iov,
                         int cnt, int *ssl_error);

    // A later turn, from where the last one stopped; *written is what it
    // wrote.
    Result resume(int fd, SSL *ssl, size_t *written, int *ssl_error);

    // Drops whatever is left.
    void clear();

private:
    void keep(const struct iovec *iov, int cnt, size_t written);
    void advance(size_t written);
    Result region_turn(int fd, SSL *ssl, size_t *written, int *ssl_error);
    Result write_memory(int fd, SSL *ssl, size_t *done, int *ssl_error);
    Result write_region(int fd, SSL *ssl, size_t limit, size_t *done, int *ssl_error);
    void end_region();

    struct iovec *segs_ = nullptr; // cnt_ of them, the first pos_ written
    int cnt_ = 0;
    int pos_ = 0;

    // With file regions: one per null vector of segs_, in order, the
    // offset advanced as the region is read; the next one's index.
    CommFileRegion *regions_ = nullptr;
    int region_ = 0;
    // TLS: the bytes of the current region read from the file, those from
    // buf_off_ on not yet taken by OpenSSL (a retried SSL_write must offer
    // them again).
    char *file_buf_ = nullptr;
    size_t buf_off_ = 0;
    size_t buf_len_ = 0;
    size_t budget_;
};

// Inline: it is the whole of the usual reply's write.
inline ReplyWriter::Result ReplyWriter::start(int fd, SSL *ssl, const struct iovec *iov, int cnt,
                                              size_t total, int *ssl_error)
{
    ssize_t n = net_detail::write_vectors(fd, ssl, iov, cnt, ssl_error);
    if (n < 0)
        return FAILED;
    if ((size_t)n == total)
        return DONE;
    keep(iov, cnt, (size_t)n);
    return BLOCKED;
}

} // namespace server_detail
