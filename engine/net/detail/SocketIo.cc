#include "net/detail/SocketIo.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <openssl/err.h>

namespace net_detail
{

// SSL_read and SSL_write take an int length, so a 3 GiB request is cut to INT_MAX rather than
// turning negative. The caller just sees a shorter count.
static int clamp_int(size_t size)
{
    return (int)(size > INT_MAX ? INT_MAX : size);
}

TlsStatus tls_status(const SSL *ssl, int ret, int *error)
{
    int saved_errno = errno;
    int code = SSL_get_error(ssl, ret);
    switch (code) {
    case SSL_ERROR_WANT_READ: *error = code; return TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE: *error = code; return TLS_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN: *error = code; return TLS_CLOSED;
    case SSL_ERROR_SYSCALL:
        if (saved_errno != 0) {
            *error = saved_errno;
            return TLS_SYS_ERROR;
        }
        *error = code;
        return TLS_CLOSED;
    case SSL_ERROR_SSL:
    {
        unsigned long queued = ERR_peek_error();
        if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
            ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // OpenSSL 3's word for the socket's end without close_notify:
            // the same end as above. Whether it may end a message is the
            // caller's to judge (SSL_get_shutdown); nothing stays queued
            // for a later, unrelated call to find.
            ERR_clear_error();
            *error = SSL_ERROR_SYSCALL;
            return TLS_CLOSED;
        }
        *error = code;
        return TLS_FAILED;
    }
    default: *error = code; return TLS_FAILED;
    }
}

ssize_t read_some(int fd, SSL *ssl, char *buf, size_t size, int *ssl_error)
{
    if (!ssl)
        return ::recv(fd, buf, size, 0);

    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would make this one look failed.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buf, clamp_int(size));
    if (n > 0)
        return n;

    int error;
    switch (tls_status(ssl, n, &error)) {
    case TLS_WANT_READ:
    case TLS_WANT_WRITE:
        *ssl_error = error;
        // Both wait directions become EAGAIN; only *ssl_error tells the caller which readiness to
        // wait for.
        errno = EAGAIN;
        return -1;
    case TLS_CLOSED: return 0;
    case TLS_SYS_ERROR: errno = error; return -1;
    default:
        *ssl_error = error;
        errno = EPROTO;
        return -1;
    }
}

ssize_t send_some(int fd, SSL *ssl, const void *buf, size_t size)
{
    if (!ssl)
        return ::send(fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);

    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, buf, clamp_int(size));
    if (n > 0)
        return n;

    int error;
    switch (tls_status(ssl, n, &error)) {
    case TLS_WANT_READ:
    case TLS_WANT_WRITE: errno = EAGAIN; break;
    case TLS_CLOSED: errno = EPIPE; break;
    case TLS_SYS_ERROR: errno = error; break;
    default: errno = EPROTO; break;
    }
    return -1;
}

// Flags: added to every send (MSG_MORE for write_vectors_more).
template<int Flags>
static ssize_t write_plain(int fd, const struct iovec *iov, int cnt)
{
    if (cnt > 1) {
        static thread_local char small[SMALL_WRITE];
        size_t total = 0;
        int i;
        // Stops at the first vector that does not fit. Lengths 300 and 1700 go out as one
        // 2000-byte send; a further 100 would make 2100, so the copy is dropped and sendmsg starts
        // again from the first vector.
        for (i = 0; i < cnt && total + iov[i].iov_len <= sizeof small; i++) {
            memcpy(small + total, iov[i].iov_base, iov[i].iov_len);
            total += iov[i].iov_len;
        }
        if (i == cnt) {
            for (;;) {
                ssize_t n = ::send(fd, small, total, MSG_NOSIGNAL | MSG_DONTWAIT | Flags);
                if (n >= 0)
                    return n;
                if (errno == EAGAIN)
                    return 0;
                if (errno != EINTR)
                    return -1;
            }
        }
    }

    ssize_t written = 0;
    for (;;) {
        struct msghdr msg = {};
        msg.msg_iov = const_cast<struct iovec *>(iov);
        msg.msg_iovlen = cnt < IOV_MAX ? cnt : IOV_MAX;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | Flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes taken by earlier batches still count when the socket fills up.
            return errno == EAGAIN ? written : -1;
        }
        written += n;
        // This was the last batch, so even a short count is final: the socket is full.
        if ((int)msg.msg_iovlen == cnt)
            return written;

        // Past IOV_MAX vectors: a batch taken whole leaves the socket with
        // room, and no edge would come for the rest.
        size_t offered = 0;
        for (int i = 0; i < IOV_MAX; i++)
            offered += iov[i].iov_len;
        if ((size_t)n < offered)
            return written;
        iov += IOV_MAX;
        cnt -= IOV_MAX;
    }
}

static ssize_t write_tls(SSL *ssl, const struct iovec *iov, int cnt, int *ssl_error)
{
    static thread_local char record[TLS_RECORD];
    ssize_t written = 0;
    int i = 0;
    size_t off = 0;
    while (i < cnt) {
        size_t len = 0;
        const char *direct = nullptr;
        // A vector with a whole record left is written without copying. From 40000 bytes, two
        // records of 16384 go directly and the last 7232 are gathered with the vectors that
        // follow.
        if (iov[i].iov_len - off >= TLS_RECORD) {
            direct = (const char *)iov[i].iov_base + off;
            len = TLS_RECORD;
        } else {
            // j and joff only look ahead; i and off move once SSL_write has accepted the bytes, so
            // a refused record leaves the position unchanged.
            int j = i;
            size_t joff = off;
            while (j < cnt && len < TLS_RECORD) {
                size_t take = iov[j].iov_len - joff;
                if (take > TLS_RECORD - len)
                    take = TLS_RECORD - len;
                memcpy(record + len, (const char *)iov[j].iov_base + joff, take);
                len += take;
                joff += take;
                if (joff == iov[j].iov_len) {
                    j++;
                    joff = 0;
                }
            }
        }

        // Only empty vectors remain, and SSL_write must not be called with length 0.
        if (len == 0) {
            i++;
            off = 0;
            continue;
        }

        ERR_clear_error();
        errno = 0;
        int n = SSL_write(ssl, direct ? direct : record, (int)len);
        if (n <= 0) {
            int error;
            switch (tls_status(ssl, n, &error)) {
            case TLS_WANT_READ: *ssl_error = error; return written;
            case TLS_WANT_WRITE: return written;
            case TLS_SYS_ERROR: errno = error; return -1;
            default: *ssl_error = error; return -1;
            }
        }

        // Advance by n over the vectors.
        written += n;
        // With off 100 in a 500-byte vector and n 1000, 400 bytes finish that vector and off
        // becomes 600 in the next.
        size_t left = (size_t)n;
        while (left > 0) {
            size_t avail = iov[i].iov_len - off;
            if (left < avail) {
                off += left;
                left = 0;
            } else {
                left -= avail;
                i++;
                off = 0;
            }
        }
        while (i < cnt && iov[i].iov_len == off) {
            i++;
            off = 0;
        }
    }
    return written;
}

ssize_t write_vectors(int fd, SSL *ssl, const struct iovec *iov, int cnt, int *ssl_error)
{
    if (cnt == 0)
        return 0;
    if (!ssl)
        return write_plain<0>(fd, iov, cnt);
    return write_tls(ssl, iov, cnt, ssl_error);
}

ssize_t write_vectors_more(int fd, const struct iovec *iov, int cnt)
{
    if (cnt == 0)
        return 0;
    return write_plain<MSG_MORE>(fd, iov, cnt);
}

ssize_t send_file(int fd, int file_fd, off_t *offset, size_t count)
{
    // One call moves at most this much (what Linux's sendfile takes).
    constexpr size_t MAX_SEND = 0x7ffff000;
    if (count > MAX_SEND)
        count = MAX_SEND;
    for (;;) {
        ssize_t n = ::sendfile(fd, file_fd, offset, count);
        // An interrupted call sent nothing and left *offset alone, so repeating it is harmless.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace net_detail
