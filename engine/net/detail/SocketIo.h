#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

// Byte I/O on a connected, non-blocking socket, plain or TLS (ssl set, on
// the same descriptor). Nothing here waits or keeps state of its own: the
// callers own the socket, the SSL object and the waits for readiness. A
// call never raises SIGPIPE (plain sends pass MSG_NOSIGNAL; OpenSSL's own
// writes rely on the engine ignoring SIGPIPE process-wide).
//
// *ssl_error arguments are only ever set, never cleared: start them at 0.
namespace net_detail
{

// The engine's one reading of SSL_get_error, for an SSL_read, SSL_write or
// SSL_do_handshake that returned ret <= 0. errno must still be what the
// call left, and must have been 0 before it, and so must the thread's
// OpenSSL error queue: OpenSSL reports the socket's end of stream without
// close_notify as SSL_ERROR_SYSCALL with errno untouched, or (3.0 on,
// unless SSL_OP_IGNORE_UNEXPECTED_EOF hides it) as SSL_ERROR_SSL with
// SSL_R_UNEXPECTED_EOF_WHILE_READING queued; either is TLS_CLOSED, the
// queued entry dropped.
enum TlsStatus
{
    TLS_WANT_READ,  // retry the same call once the socket is readable
    TLS_WANT_WRITE, // retry the same call once the socket is writable
    TLS_CLOSED,     // the peer ended the stream; *error:
                    // SSL_ERROR_ZERO_RETURN after its close_notify,
                    // SSL_ERROR_SYSCALL at the socket's end without one
    TLS_SYS_ERROR,  // the socket failed; *error: the errno
    TLS_FAILED,     // TLS itself failed (a bad record, a refused
                    // handshake); *error: the SSL_get_error code
};
TlsStatus tls_status(const SSL *ssl, int ret, int *error);

// Reads what the socket holds, at most size bytes. Returns the count, 0 at
// the end of the stream (over TLS, SSL_get_shutdown then has
// SSL_RECEIVED_SHUTDOWN only if the peer sent close_notify), or -1 with errno: EAGAIN when nothing is there now
// (over TLS, *ssl_error is SSL_ERROR_WANT_WRITE when TLS must write before
// it can read on), EPROTO when TLS failed (*ssl_error: its code), else the
// socket's error (EINTR included).
ssize_t read_some(int fd, SSL *ssl, char *buf, size_t size, int *ssl_error);

// Sends what the socket takes of buf now. Returns the count, or -1 with
// errno: EAGAIN when the socket is full, EPIPE when the peer has gone (over
// TLS also when it has closed its side), EPROTO when TLS failed, else the
// socket's error.
ssize_t send_some(int fd, SSL *ssl, const void *buf, size_t size);

// Writes as much of the cnt vectors, in order, as the socket takes now.
// Returns the byte count, fewer than the vectors hold only when the socket
// is full (over TLS *ssl_error is then SSL_ERROR_WANT_READ when TLS must
// read before it can write on), or -1 when nothing more can be written:
// with *ssl_error set to the SSL_get_error code when TLS failed or the peer
// closed it, else with errno. Bytes already taken by then are not reported.
//
// Plain: vectors totalling at most SMALL_WRITE bytes are copied into one
// thread-local buffer and go out with one send(), which costs the kernel
// less than gathering them; otherwise one sendmsg() (more only past
// IOV_MAX vectors). TLS: each SSL_write takes one record of up to
// TLS_RECORD bytes gathered from the vectors (one large vector is written
// in place); after a short write the same position gathers the same bytes
// again, as OpenSSL requires of the retry.
ssize_t write_vectors(int fd, SSL *ssl, const struct iovec *iov, int cnt, int *ssl_error);

// write_vectors on a plain socket for bytes that more bytes follow at once
// (a file region through send_file): sent with MSG_MORE, so that the
// kernel fills whole segments with them and what comes next rather than
// push a short one out on its own.
ssize_t write_vectors_more(int fd, const struct iovec *iov, int cnt);

// Sends what the plain socket takes now of count bytes of the file
// file_fd, from *offset on (sendfile(2): the bytes go from the page cache
// to the socket without a copy through user memory), and advances *offset
// by the count sent. Returns the count, 0 when the file ends at *offset,
// or -1 with errno: EAGAIN when the socket is full, else the socket's or
// the file's error. A count below the one asked for means the socket
// filled or the file ended: the next call tells which. Like OpenSSL's
// writes, relies on the engine ignoring SIGPIPE.
ssize_t send_file(int fd, int file_fd, off_t *offset, size_t count);

constexpr size_t SMALL_WRITE = 2048;
constexpr size_t TLS_RECORD = 16 * 1024;

} // namespace net_detail
