#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <sys/uio.h>

#include "net/detail/SocketIo.h"

namespace server_detail
{

// The part of a reply still to be written: its output segments in order,
// each a block of the reply message's own memory (nothing is copied: the
// message lives until the write has ended). A turn writes, from the first
// unwritten byte on, whatever the socket takes now: one gathering write
// (one sendmsg, or over TLS one record of up to 16 KiB per SSL_write), and
// ends with everything written, with the socket full, or with a failure.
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
    };

    ReplyWriter() = default;
    ~ReplyWriter() { clear(); }
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    // The first turn, straight from the message's encoded vectors, which
    // may live on the caller's stack (total: their byte count). What the
    // socket does not take now is kept for the next turns.
    Result start(int fd, SSL *ssl, const struct iovec *iov, int cnt, size_t total, int *ssl_error);

    // A later turn, from where the last one stopped; *written is what it
    // wrote.
    Result resume(int fd, SSL *ssl, size_t *written, int *ssl_error);

    // Drops whatever is left.
    void clear();

private:
    void keep(const struct iovec *iov, int cnt, size_t written);
    void advance(size_t written);

    struct iovec *segs_ = nullptr; // cnt_ of them, the first pos_ written
    int cnt_ = 0;
    int pos_ = 0;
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
