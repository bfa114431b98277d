/*
 * Carries a reply through partial writes by holding an array of its unwritten segments and a
 * cursor, pos_, into it. A plain reply gets that array from keep() only when its first write falls
 * short, and resume() then moves along it with advance(). A reply with file regions gets it up
 * front in start_regions(), and region_turn() switches between write_memory() and write_region()
 * until one stops short or the budget is spent. Whether regions_ is null decides which path
 * resume() takes.
 */
#include "server/detail/ReplyWriter.h"

#include <errno.h>
#include <unistd.h>

#include <new>

namespace server_detail
{

// written must be below the vectors' total, as start() ensures, so that a segment is left for
// segs_[0]. With lengths 100, 50 and 200 and 120 bytes written, the first is skipped and 30 and
// 200 stay.
void ReplyWriter::keep(const struct iovec *iov, int cnt, size_t written)
{
    clear();
    int i = 0;
    while (i < cnt && written >= iov[i].iov_len) {
        written -= iov[i].iov_len;
        i++;
    }

    cnt_ = cnt - i;
    segs_ = new struct iovec[cnt_];
    for (int k = 0; k < cnt_; k++)
        segs_[k] = iov[i + k];
    segs_[0].iov_base = (char *)segs_[0].iov_base + written;
    segs_[0].iov_len -= written;
}

void ReplyWriter::advance(size_t written)
{
    // An empty segment is stepped over even with written at 0. An empty file region would be
    // passed this way without region_ moving, so start_regions() lets none in.
    while (pos_ < cnt_ && written >= segs_[pos_].iov_len) {
        written -= segs_[pos_].iov_len;
        pos_++;
    }
    if (pos_ < cnt_ && written > 0) {
        segs_[pos_].iov_base = (char *)segs_[pos_].iov_base + written;
        segs_[pos_].iov_len -= written;
    }
}

ReplyWriter::Result ReplyWriter::resume(int fd, SSL *ssl, size_t *written, int *ssl_error)
{
    *written = 0;
    if (pos_ == cnt_)
        return DONE;
    if (regions_)
        return region_turn(fd, ssl, written, ssl_error);

    ssize_t n = net_detail::write_vectors(fd, ssl, segs_ + pos_, cnt_ - pos_, ssl_error);
    if (n < 0)
        return FAILED;
    *written = (size_t)n;
    advance((size_t)n);
    return pos_ == cnt_ ? DONE : BLOCKED;
}

ReplyWriter::Result ReplyWriter::start_regions(int fd, SSL *ssl, const CommMessageOut *out,
                                               const struct iovec *iov, int cnt, int *ssl_error)
{
    clear();
    int nregions = 0;
    for (int i = 0; i < cnt; i++) {
        if (!iov[i].iov_base)
            nregions++;
    }

    // Empty segments are dropped: they write nothing, and a region of no
    // bytes must not make the memory before it wait for more (MSG_MORE).
    segs_ = new struct iovec[cnt];
    regions_ = new CommFileRegion[nregions > 0 ? nregions : 1];
    int k = 0;
    int kept = 0;
    for (int i = 0; i < cnt; i++) {
        if (!iov[i].iov_base) {
            // The index counts empty regions too, so k moves on before one is dropped; otherwise
            // later segments would get the wrong file.
            CommFileRegion region = out->file_region(k++);
            if (iov[i].iov_len == 0)
                continue;
            regions_[kept++] = region;
        } else if (iov[i].iov_len == 0)
            continue;
        segs_[cnt_++] = iov[i];
    }

    size_t written;
    return region_turn(fd, ssl, &written, ssl_error);
}

ReplyWriter::Result ReplyWriter::region_turn(int fd, SSL *ssl, size_t *written, int *ssl_error)
{
    size_t done = 0;
    Result result = DONE;
    while (pos_ < cnt_) {
        // write_memory() does not look at the budget and may overshoot it; stopping here keeps the
        // unsigned budget_ - done from wrapping.
        if (done >= budget_) {
            result = PAUSED;
            break;
        }
        if (segs_[pos_].iov_base)
            result = write_memory(fd, ssl, &done, ssl_error);
        else
            result = write_region(fd, ssl, budget_ - done, &done, ssl_error);
        if (result != DONE)
            break;
    }
    *written = done;
    return result;
}

// The memory segments from pos_ up to the next region or the end, in one
// gathering write.
ReplyWriter::Result ReplyWriter::write_memory(int fd, SSL *ssl, size_t *done, int *ssl_error)
{
    int end = pos_ + 1;
    size_t offered = segs_[pos_].iov_len;
    while (end < cnt_ && segs_[end].iov_base)
        offered += segs_[end++].iov_len;

    ssize_t n;
    if (!ssl && end < cnt_)
        n = net_detail::write_vectors_more(fd, segs_ + pos_, end - pos_);
    else
        n = net_detail::write_vectors(fd, ssl, segs_ + pos_, end - pos_, ssl_error);
    if (n < 0)
        return FAILED;
    *done += (size_t)n;
    advance((size_t)n);
    return (size_t)n < offered ? BLOCKED : DONE;
}

// The region at pos_, at most limit bytes of it.
ReplyWriter::Result ReplyWriter::write_region(int fd, SSL *ssl, size_t limit, size_t *done,
                                              int *ssl_error)
{
    CommFileRegion& region = regions_[region_];
    // A reference, so the count lasts between turns. With a 1 MiB budget, 100 bytes of memory and
    // a 1 MiB region, a socket that takes everything gets 100 + 1048476 bytes before PAUSED; the
    // next turn sends the last 100.
    size_t& left = segs_[pos_].iov_len;
    size_t spent = 0;

    if (!ssl) {
        // sendfile until the socket is full: a short count alone does not
        // tell a full socket from a file that ended.
        while (left > 0) {
            if (spent >= limit)
                return PAUSED;
            size_t want = left < limit - spent ? left : limit - spent;
            ssize_t n = net_detail::send_file(fd, region.fd, &region.offset, want);
            if (n > 0) {
                left -= (size_t)n;
                spent += (size_t)n;
                *done += (size_t)n;
                continue;
            }
            if (n == 0) {
                errno = EIO;
                return FAILED;
            }
            return errno == EAGAIN ? BLOCKED : FAILED;
        }
        end_region();
        return DONE;
    }

    if (!file_buf_) {
        file_buf_ = new (std::nothrow) char[TLS_FILE_BUFFER];
        if (!file_buf_) {
            errno = ENOMEM;
            return FAILED;
        }
        buf_off_ = buf_len_ = 0;
    }
    while (left > 0) {
        // Once this turn has written, the buffer is drained whenever this is reached, so a pause
        // leaves no bytes that OpenSSL expects again.
        if (spent >= limit)
            return PAUSED;
        if (buf_off_ == buf_len_) {
            // Everything read so far has been taken: no SSL_write waits
            // for a retry with these bytes.
            size_t want = left < TLS_FILE_BUFFER ? left : TLS_FILE_BUFFER;
            ssize_t n = pread(region.fd, file_buf_, want, region.offset);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return FAILED;
            }
            if (n == 0) {
                errno = EIO;
                return FAILED;
            }
            region.offset += n;
            buf_off_ = 0;
            buf_len_ = (size_t)n;
        }
        // Short only with the socket full; the same bytes are offered
        // again from buf_off_ next turn, as OpenSSL wants of a retry.
        struct iovec unsent = {file_buf_ + buf_off_, buf_len_ - buf_off_};
        ssize_t n = net_detail::write_vectors(fd, ssl, &unsent, 1, ssl_error);
        if (n < 0)
            return FAILED;
        buf_off_ += (size_t)n;
        // left counts bytes OpenSSL took, region.offset bytes read: after reading 65536 and
        // writing 16384, the offset is 49152 ahead.
        left -= (size_t)n;
        spent += (size_t)n;
        *done += (size_t)n;
        if ((size_t)n < unsent.iov_len)
            return BLOCKED;
    }
    end_region();
    return DONE;
}

// pos_ and region_ move together, or the next null segment would use this region's file. The
// buffer goes too, so none is held while later memory is written.
void ReplyWriter::end_region()
{
    pos_++;
    region_++;
    delete[] file_buf_;
    file_buf_ = nullptr;
    buf_off_ = buf_len_ = 0;
}

// Leaves pos_ equal to cnt_, so resume() reports DONE, and null pointers, so clearing again is
// harmless. The memory the segments point to belongs to the message and is not freed.
void ReplyWriter::clear()
{
    delete[] segs_;
    segs_ = nullptr;
    cnt_ = pos_ = 0;
    delete[] regions_;
    regions_ = nullptr;
    region_ = 0;
    delete[] file_buf_;
    file_buf_ = nullptr;
    buf_off_ = buf_len_ = 0;
}

} // namespace server_detail
