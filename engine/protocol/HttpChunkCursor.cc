#include "workflow/HttpUtil.h"

#include "common/detail/Hex.h"

namespace protocol
{

using common_detail::hex_value;

HttpChunkCursor::HttpChunkCursor(const HttpMessage *message)
{
    const void *body;
    size_t size;
    if (message->get_parsed_body(&body, &size)) {
        body_ = static_cast<const char *>(body);
        size_ = size;
        chunked_ = message->is_chunked();
        has_body_ = true;
    }
    rewind();
}

void HttpChunkCursor::rewind()
{
    pos_ = 0;
    end_ = !has_body_;
}

// The body was validated when it was parsed, but one cut short (the peer
// closed, end_parsing) may stop anywhere: every step is bounds-checked and
// a truncated chunk yields what is there.
bool HttpChunkCursor::next(const void **chunk, size_t *size)
{
    if (end_)
        return false;
    if (!chunked_) {
        end_ = true;
        if (size_ == 0)
            return false;
        *chunk = body_;
        *size = size_;
        return true;
    }

    size_t p = pos_;
    size_t len = 0;
    bool digits = false;
    for (int d; p < size_ && (d = hex_value(static_cast<unsigned char>(body_[p]))) >= 0; p++) {
        if (len > ((size_t)-1 >> 4)) {
            end_ = true;
            return false;
        }
        len = len * 16 + static_cast<size_t>(d);
        digits = true;
    }
    // Skip extensions up to the end of the chunk-size line.
    while (p < size_ && body_[p] != '\n')
        p++;
    if (!digits || p >= size_ || len == 0) {
        end_ = true;
        return false;
    }
    p++;
    size_t avail = size_ - p;
    if (len >= avail) {
        len = avail;
        end_ = true;
        if (len == 0)
            return false;
    }
    *chunk = body_ + p;
    *size = len;
    pos_ = p + len + 2; // the CRLF after the data
    if (pos_ > size_)
        end_ = true;
    return true;
}

} // namespace protocol
