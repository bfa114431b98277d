#include "server/detail/ReplyWriter.h"

namespace server_detail
{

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
    while (pos_ < cnt_ && written >= segs_[pos_].iov_len) {
        written -= segs_[pos_].iov_len;
        pos_++;
    }
    if (pos_ < cnt_) {
        segs_[pos_].iov_base = (char *)segs_[pos_].iov_base + written;
        segs_[pos_].iov_len -= written;
    }
}

ReplyWriter::Result ReplyWriter::resume(int fd, SSL *ssl, size_t *written, int *ssl_error)
{
    *written = 0;
    if (pos_ == cnt_)
        return DONE;

    ssize_t n = net_detail::write_vectors(fd, ssl, segs_ + pos_, cnt_ - pos_, ssl_error);
    if (n < 0)
        return FAILED;
    *written = (size_t)n;
    advance((size_t)n);
    return pos_ == cnt_ ? DONE : BLOCKED;
}

void ReplyWriter::clear()
{
    delete[] segs_;
    segs_ = nullptr;
    cnt_ = pos_ = 0;
}

} // namespace server_detail
