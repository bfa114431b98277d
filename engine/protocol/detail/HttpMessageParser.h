#pragma once

// Boost.Beast's basic_parser driven over an HttpMessage's own buffer. Only
// HttpMessage.cc includes this (it pulls in Beast and Asio's buffer types).

#include <errno.h>
#include <string.h>

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/detail/Hex.h"
#include "protocol/detail/HttpText.h"
#include "workflow/HttpMessage.h"

namespace protocol
{

// Parses one message into msg_. Hook pointers (Beast's string_views) point
// into the bytes handed to the current put(), which start at message
// offset base_off_; hooks turn them into offsets at once, because the
// buffer they end up in may move when it grows.
template<bool isRequest>
class HttpMessageParser : public boost::beast::http::basic_parser<isRequest>
{
    using base_type = boost::beast::http::basic_parser<isRequest>;
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

public:
    // Results of feed() besides 0 (need more), 1 (complete), -1 (failed).
    static constexpr int kInterim = 2;

    explicit HttpMessageParser(HttpMessage *msg) : msg_(msg)
    {
        this->header_limit(http_text::kMaxHeaderBlock);
        this->body_limit(boost::none);
        this->eager(false);
        if (msg->zero_body_)
            this->skip(true);
    }

    HttpMessageParser(HttpMessageParser&& other, HttpMessage *msg) :
        base_type(std::move(other)),
        msg_(msg),
        status_(other.status_),
        scanned_(other.scanned_),
        header_done_(other.header_done_),
        expect_seen_(other.expect_seen_),
        data_chunk_seen_(other.data_chunk_seen_),
        last_chunk_(other.last_chunk_),
        end_scanned_(other.end_scanned_),
        in_body_(other.in_body_)
    {
    }

    // Feeds data[0, size): sets *used to the bytes of data taken. Returns 1
    // complete, kInterim an interim response completed (restart with the
    // rest), 0 need more (all taken), -1 failed (msg_->fail called).
    int feed(const char *data, size_t size, size_t *used_out);

private:
    bool in_put(const char *p) const { return p >= base_ && p <= end_; }
    // A Host line with a value (Beast has trimmed it) was parsed.
    bool has_host() const
    {
        uint32_t first = msg_->first_line_[HttpMessage::KNOWN_HOST];
        return first != HttpMessage::kNoLine && msg_->lines()[first].value_len > 0;
    }
    uint32_t offset_of(const char *p) const
    {
        return static_cast<uint32_t>(base_off_ + static_cast<size_t>(p - base_));
    }
    int check_pending(const char *pending, size_t size) const;
    size_t last_chunk_line(const char *pending, size_t size) const;
    bool end_is_here(const char *pending, size_t size);
    int parse_header(const char *data, size_t size, size_t *used);

    void on_request_impl(verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(field f, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override
    {
        return deliver(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, string_view ext, error_code& ec) override
    {
        if (size > msg_->body_room()) {
            stop_with(EMSGSIZE, ec);
            return;
        }
        if (size)
            data_chunk_seen_ = true;
        // The size digits sit right before the extensions.
        const char *p = ext.data();
        while (p > base_ && common_detail::is_hex(static_cast<unsigned char>(p[-1])))
            p--;
        size_t line = static_cast<size_t>(ext.data() - p) + ext.size();
        if (line > http_text::kMaxChunkLine)
            ec = boost::beast::http::error::bad_chunk_extension;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override
    {
        return deliver(body, ec);
    }
    void on_finish_impl(error_code& ec) override;
    std::size_t deliver(string_view body, error_code& ec);
    // Ends the put in progress with the message failing with error.
    void stop_with(int error, error_code& ec)
    {
        error_ = error;
        ec = boost::beast::http::error::body_limit;
    }

    HttpMessage *msg_;
    const char *base_ = nullptr;
    const char *end_ = nullptr;
    size_t base_off_ = 0;
    int status_ = 0;
    // Header bytes already searched for the end of the block.
    size_t scanned_ = 0;
    bool header_done_ = false;
    bool expect_seen_ = false;
    // A chunk with data was read: from then on a chunk-size line comes
    // after the CRLF that ends the data before it.
    bool data_chunk_seen_ = false;
    // Beast has read the last-chunk line at the start of the pending bytes
    // and waits for the end of the message; end_scanned_ pending bytes were
    // searched for it.
    bool last_chunk_ = false;
    size_t end_scanned_ = 0;
    // The header has been handed over: what Beast reports from here on
    // is body (a message without one completes inside the header's put).
    bool in_body_ = false;
    // A sink held the body in the put in progress: it ends there.
    bool held_ = false;
    // Set by a callback that failed the put: the message's error.
    int error_ = 0;
};

// A piece of the body, transfer coding removed: counted against the body
// limit, then handed to the sink (not kept: the caller does not copy the
// bytes the put consumed) or left where the caller keeps it.
template<bool isRequest>
std::size_t HttpMessageParser<isRequest>::deliver(string_view body, error_code& ec)
{
    HttpMessage& m = *msg_;
    size_t n = body.size();
    if (n > m.body_room()) {
        stop_with(EMSGSIZE, ec);
        return 0;
    }
    m.body_received_ += n;
    if (!m.sink_ || n == 0)
        return n;
    // Held before the call: a resume from another thread may come as soon
    // as the sink has decided to hold, before it returns.
    m.held_.store(true, std::memory_order_release);
    int ret = m.sink_->body_piece(body.data(), n);
    if (ret == HttpBodySink::BODY_CONTINUE) {
        m.held_.store(false, std::memory_order_relaxed);
        return n;
    }
    if (ret < 0) {
        m.held_.store(false, std::memory_order_relaxed);
        m.sink_done_ = true;
        stop_with(errno ? errno : EIO, ec);
        return n;
    }
    // A hold stops the put after this piece, unless the piece ends a
    // Content-Length body: then the message completes in this put (Beast
    // would only finish it on a further put with no bytes).
    if (this->chunked() || this->content_length_remaining().value_or(1) != n) {
        held_ = true;
        ec = boost::beast::http::error::need_more;
    }
    return n;
}

template<bool isRequest>
void HttpMessageParser<isRequest>::on_finish_impl(error_code& ec)
{
    HttpMessage& m = *msg_;
    if (!in_body_ || !m.sink_ || m.sink_done_)
        return;
    m.sink_done_ = true;
    if (m.sink_->body_end() < 0)
        stop_with(errno ? errno : EIO, ec);
}

template<bool isRequest>
void HttpMessageParser<isRequest>::on_request_impl(verb, string_view method, string_view target,
                                                   int version, error_code& ec)
{
    // "METHOD SP URI SP HTTP/1.x"
    if (method.size() + target.size() + 10 > http_text::kMaxStartLine) {
        ec = boost::beast::http::error::bad_target;
        return;
    }
    HttpMessage& m = *msg_;
    m.parts_[0].assign(method.data(), method.size());
    m.parts_[1].assign(target.data(), target.size());
    m.parts_[2].assign(version == 11 ? "HTTP/1.1" : "HTTP/1.0", 8);
    m.parts_set_ = 7;
    m.keep_alive_ = (version == 11);
}

template<bool isRequest>
void HttpMessageParser<isRequest>::on_response_impl(int code, string_view reason, int version,
                                                    error_code& ec)
{
    // "HTTP/1.x SP 3DIGIT SP reason"; codes outside 100..599 are invalid.
    if (reason.size() + 13 > http_text::kMaxStartLine || code < 100 || code > 599) {
        ec = boost::beast::http::error::bad_status;
        return;
    }
    HttpMessage& m = *msg_;
    char digits[3] = {char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10)};
    m.parts_[0].assign(version == 11 ? "HTTP/1.1" : "HTTP/1.0", 8);
    m.parts_[1].assign(digits, 3);
    m.parts_[2].assign(reason.data(), reason.size());
    m.parts_set_ = 7;
    m.keep_alive_ = (version == 11);
    status_ = code;
}

// The kind of a header from the field Beast has already looked up by name
// (case-insensitively, as header_kind compares).
inline int header_kind_of(boost::beast::http::field f)
{
    using boost::beast::http::field;
    switch (f) {
    case field::host: return http_text::HEADER_HOST;
    case field::expect: return http_text::HEADER_EXPECT;
    case field::connection: return http_text::HEADER_CONNECTION;
    case field::keep_alive: return http_text::HEADER_KEEP_ALIVE;
    case field::content_type: return http_text::HEADER_CONTENT_TYPE;
    case field::content_length: return http_text::HEADER_CONTENT_LENGTH;
    case field::transfer_encoding: return http_text::HEADER_TRANSFER_ENCODING;
    default: return http_text::HEADER_OTHER;
    }
}

template<bool isRequest>
void HttpMessageParser<isRequest>::on_field_impl(field f, string_view name, string_view value,
                                                 error_code& ec)
{
    if (name.size() > http_text::kMaxHeaderName || value.size() > http_text::kMaxHeaderValue) {
        ec = boost::beast::http::error::bad_field;
        return;
    }
    // Beast joins obs-fold continuation lines into a buffer of its own, or
    // (empty first line) hands out the continuation: either way a CR lies
    // between the name and the value, or the value is not in our bytes.
    const char *name_end = name.data() + name.size();
    bool folded = !in_put(value.data()) || !in_put(value.data() + value.size()) ||
                  memchr(name_end, '\r', value.data() - name_end) != nullptr;
    if (folded && isRequest) {
        ec = boost::beast::http::error::bad_value;
        return;
    }
    if (header_done_)
        return; // a trailer: kept raw in the body only

    HttpMessage& m = *msg_;
    HttpMessage::Line line;
    line.name_off = offset_of(name.data());
    line.name_len = static_cast<uint32_t>(name.size());
    line.value_len = static_cast<uint32_t>(value.size());
    if (in_put(value.data()) && in_put(value.data() + value.size()))
        line.value_off = offset_of(value.data());
    else if (!m.store_text(value.data(), value.size(), &line.value_off)) {
        ec = boost::beast::http::error::header_limit;
        return;
    }
    if (!m.push_line(line)) {
        ec = boost::beast::http::error::header_limit;
        return;
    }

    int kind = header_kind_of(f);
    // A second Host line, whatever its value (RFC 9112, 3.2): whoever reads
    // the first and whoever reads the last could disagree on where the
    // request goes.
    if (isRequest && kind == http_text::HEADER_HOST &&
        m.first_line_[HttpMessage::KNOWN_HOST] != HttpMessage::kNoLine) {
        ec = boost::beast::http::error::bad_value;
        return;
    }
    m.note_line(kind);
    if (kind == http_text::HEADER_CONTENT_LENGTH && m.transfer_encoding_)
        ec = boost::beast::http::error::bad_content_length;
    else if (kind == http_text::HEADER_TRANSFER_ENCODING &&
             (m.has_content_length_ || (isRequest && m.parts_[2] != "HTTP/1.1")))
        ec = boost::beast::http::error::bad_transfer_encoding;
    else if (kind == http_text::HEADER_EXPECT &&
             http_text::iequals(value.data(), value.size(), "100-continue", 12))
        expect_seen_ = true;
    m.note_header(kind, value.data(), value.size());
}

template<bool isRequest>
void HttpMessageParser<isRequest>::on_header_impl(error_code& ec)
{
    header_done_ = true;
    // A request body is chunked, or has a Content-Length, or is empty: a
    // Transfer-Encoding that does not end in chunked cannot be framed.
    if (isRequest && msg_->transfer_encoding_ && !this->chunked())
        ec = boost::beast::http::error::bad_transfer_encoding;
    // A request names its host (RFC 9112, 3.2 asks it of HTTP/1.1; HTTP/1.0
    // is held to it too, as the framework serves no request without one).
    // Refused here, at the end of the head, so that no 100 Continue goes
    // out and no body is awaited for a request that gets 400.
    if (isRequest && !has_host())
        ec = boost::beast::http::error::bad_value;
    if (isRequest)
        msg_->expect_continue_ = expect_seen_ && msg_->parts_[2] == "HTTP/1.1";
}

// Bytes of a chunked body the parser has not consumed: the CRLF ending the
// last chunk's data, then a chunk-size line (or the last chunk and its
// trailer). A chunk-size line that is already longer than allowed fails
// now rather than when its end arrives; the hook applies the same rule to
// complete lines, so the outcome is the same however the bytes came.
template<bool isRequest>
int HttpMessageParser<isRequest>::check_pending(const char *p, size_t pending) const
{
    if (pending >= 2 && p[0] == '\r' && p[1] == '\n') {
        p += 2;
        pending -= 2;
    }
    if (pending > http_text::kMaxChunkLine + 2 && !memchr(p, '\n', http_text::kMaxChunkLine + 2))
        return EBADMSG;
    return 0;
}

// Pending bytes that Beast did not take although they hold a complete
// chunk-size line: that is the last chunk (a complete line of any other
// size is taken), and Beast has noted so. After a data chunk the line must
// follow the CRLF ending the data; until that CRLF is here Beast does not
// look at the line. Returns the offset of the CR ending the line, or 0
// when the pending bytes hold no such line.
template<bool isRequest>
size_t HttpMessageParser<isRequest>::last_chunk_line(const char *p, size_t pending) const
{
    size_t i = 0;
    if (data_chunk_seen_) {
        if (pending < 2 || p[0] != '\r' || p[1] != '\n')
            return 0;
        i = 2;
    }
    size_t digits = i;
    while (digits < pending && p[digits] == '0')
        digits++;
    if (digits == i ||
        (digits < pending && common_detail::is_hex(static_cast<unsigned char>(p[digits]))))
        return 0;
    const char *cr = static_cast<const char *>(memchr(p + digits, '\r', pending - digits));
    if (!cr || cr + 1 >= p + pending || cr[1] != '\n')
        return 0;
    return static_cast<size_t>(cr - p);
}

// Past the last-chunk line Beast takes nothing until the message ends: at
// the CRLF right after that line, or at the empty line after the trailer.
// Offered part of it again it asserts (Beast 1.81: five bytes at least,
// where an empty body's "0\r\n\r" has four), so it is offered nothing
// until the end is here, found as Beast finds it (the first CRLFCRLF from
// the CR ending the last-chunk line), and then sees it in one piece.
template<bool isRequest>
bool HttpMessageParser<isRequest>::end_is_here(const char *p, size_t pending)
{
    if (pending >= end_scanned_ + 4 &&
        memmem(p + end_scanned_, pending - end_scanned_, "\r\n\r\n", 4))
        return true;
    // The search resumes three bytes back: the end may straddle.
    if (pending >= 3)
        end_scanned_ = std::max(end_scanned_, pending - 3);
    return false;
}

// The header block is handed to Beast only once it is all here, so that
// the outcome never depends on how the bytes were split (Beast, fed a
// header piecemeal, parses some lines early and waits for the rest). The
// block must end within the window min(size limit left, kMaxHeaderBlock):
// beyond it, EMSGSIZE when the size limit is the smaller, else EBADMSG.
// Returns 1 when the header was parsed, 0 need more (all taken), -1 failed.
template<bool isRequest>
int HttpMessageParser<isRequest>::parse_header(const char *data, size_t size, size_t *used)
{
    HttpMessage& m = *msg_;
    const size_t budget = m.budget();
    const size_t window = std::min(budget, http_text::kMaxHeaderBlock);
    const int too_big = budget <= http_text::kMaxHeaderBlock ? EMSGSIZE : EBADMSG;
    const bool direct = (m.pending_ == 0);
    const char *base;
    size_t avail; // header bytes at base, at most window
    bool more;    // bytes beyond the window are here
    if (direct) {
        base = data;
        avail = std::min(size, window);
        more = size > window;
    } else {
        size_t add = std::min(size, window - m.pending_);
        if (!m.buf_.reserve(m.pending_ + add + 1))
            return m.fail(ENOMEM);
        memcpy(m.buf_.data + m.pending_, data, add);
        m.pending_ += add;
        *used = add;
        base = m.buf_.data;
        avail = m.pending_;
        more = add < size;
    }

    // Every LF must end a CRLF; the block ends at the first empty line.
    size_t end = 0;
    for (size_t i = scanned_; i < avail;) {
        const char *lf = static_cast<const char *>(memchr(base + i, '\n', avail - i));
        if (!lf)
            break;
        size_t at = static_cast<size_t>(lf - base);
        if (at == 0 || base[at - 1] != '\r')
            return m.fail(EBADMSG);
        if (at >= 3 && base[at - 2] == '\n') {
            end = at + 1;
            break;
        }
        i = at + 1;
    }
    if (!end) {
        if (more || avail == window)
            return m.fail(too_big);
        if (direct) {
            if (!m.buf_.reserve(avail + 1))
                return m.fail(ENOMEM);
            memcpy(m.buf_.data, base, avail);
            m.pending_ = avail;
            *used = size;
        }
        // The search resumes here; it looks back at most three bytes.
        scanned_ = avail;
        return 0;
    }

    base_ = base;
    end_ = base + end;
    base_off_ = 0;
    error_code ec;
    size_t k = this->put(boost::asio::const_buffer(base, end), ec);
    if (ec)
        return m.fail(EBADMSG);
    if (k != end || !this->is_header_done())
        return m.fail(EBADMSG);
    auto length = this->content_length();
    if (direct) {
        // One allocation for the header and (most of) a declared body,
        // unless a hook may yet send the body elsewhere.
        size_t ahead = 0;
        if (length && !this->is_done() && !m.head_hook_ && !m.sink_ &&
            *length <= m.budget() - end && *length <= m.body_limit_)
            ahead = static_cast<size_t>(std::min<uint64_t>(*length, http_text::kMaxBodyReserve));
        if (!m.buf_.reserve(end + ahead + 1))
            return m.fail(ENOMEM);
        memcpy(m.buf_.data, base, end);
        *used = end;
    } else {
        m.pending_ -= end;
    }
    m.buf_.len = end;

    bool interim = !isRequest && status_ / 100 == 1 && status_ != 101;
    if (!m.after_header(this->chunked(), this->is_done(), length.has_value(), length.value_or(0),
                        interim))
        return -1;
    in_body_ = true;
    this->eager(true);
    return 1;
}

// Body bytes are offered to Beast only up to the size limit, so it never
// judges a byte the limit already rules out.
template<bool isRequest>
int HttpMessageParser<isRequest>::feed(const char *data, size_t size, size_t *used_out)
{
    HttpMessage& m = *msg_;
    size_t used = 0;
    *used_out = 0;
    if (m.state_ == HttpMessage::PARSE_HEADER) {
        int ret = parse_header(data, size, &used);
        if (ret <= 0) {
            *used_out = used;
            return ret;
        }
    }

    for (;;) {
        if (this->is_done()) {
            // Pending bytes beyond the end belong to the next message; they
            // all came with this call, so give them back.
            used -= m.pending_;
            m.pending_ = 0;
            *used_out = used;
            if (!isRequest && status_ / 100 == 1 && status_ != 101)
                return kInterim;
            return 1;
        }

        // Bytes the parser did not take last time must be presented again,
        // followed by the new ones: then the parser reads from our buffer.
        // Otherwise it reads the caller's bytes, and what it takes is
        // copied afterwards (once).
        const size_t budget = m.budget();
        const bool direct = (m.pending_ == 0);
        const char *base;
        size_t offer;
        bool capped; // bytes beyond the size limit are here
        if (direct) {
            base = data + used;
            offer = std::min(size - used, budget);
            capped = offer < size - used;
        } else {
            size_t room = budget > m.pending_ ? budget - m.pending_ : 0;
            size_t add = std::min(size - used, room);
            capped = add < size - used;
            if (add) {
                if (!m.buf_.reserve(m.buf_.len + m.pending_ + add + 1))
                    return m.fail(ENOMEM);
                memcpy(m.buf_.data + m.buf_.len + m.pending_, data + used, add);
                m.pending_ += add;
                used += add;
            }
            base = m.buf_.data + m.buf_.len;
            offer = m.pending_;
            if (last_chunk_ && !end_is_here(base, offer)) {
                if (capped)
                    return m.fail(EMSGSIZE);
                break;
            }
        }
        if (offer == 0) {
            if (capped)
                return m.fail(EMSGSIZE);
            break;
        }

        base_ = base;
        end_ = base + offer;
        base_off_ = m.buf_.len;
        error_code ec;
        size_t k = this->put(boost::asio::const_buffer(base, offer), ec);
        if (ec && ec != boost::beast::http::error::need_more)
            return m.fail(error_ ? error_ : EBADMSG);

        if (m.sink_) {
            // What the put consumed went to the sink (or was framing): it
            // is counted, not kept. Pending bytes stay where they were.
            m.skipped_ += k;
            if (direct)
                used += k;
            else {
                m.pending_ -= k;
                memmove(m.buf_.data + m.buf_.len, base + k, m.pending_);
            }
        } else if (direct) {
            if (k) {
                if (!m.buf_.reserve(m.buf_.len + k + 1))
                    return m.fail(ENOMEM);
                memcpy(m.buf_.data + m.buf_.len, base, k);
                m.buf_.len += k;
                used += k;
            }
        } else {
            m.buf_.len += k;
            m.pending_ -= k;
        }
        if (held_) {
            // The caller keeps what the parser did not look at, and offers
            // it again after the resume. Bytes pending from an earlier call
            // are framing the put went past before it reached the piece,
            // so what is left came with this call.
            held_ = false;
            if (!direct) {
                size_t back = std::min(m.pending_, used);
                m.pending_ -= back;
                used -= back;
            }
            *used_out = used;
            return 0;
        }

        if (this->is_done() || (!ec && k > 0 && k < offer))
            continue;
        if (capped)
            return m.fail(EMSGSIZE);
        if (k == offer)
            continue;

        // The parser needs more than what is here.
        size_t pending = direct ? offer - k : m.pending_;
        if (int err = check_pending(base + k, pending))
            return m.fail(err);
        if (direct) {
            if (!m.buf_.reserve(m.buf_.len + pending + 1))
                return m.fail(ENOMEM);
            memcpy(m.buf_.data + m.buf_.len, base + k, pending);
            m.pending_ = pending;
            used += pending;
        }
        if (!last_chunk_ && this->chunked()) {
            if (size_t cr = last_chunk_line(m.buf_.data + m.buf_.len, m.pending_)) {
                last_chunk_ = true;
                end_scanned_ = cr;
            }
        }
        break;
    }
    *used_out = used;
    return 0;
}

} // namespace protocol
