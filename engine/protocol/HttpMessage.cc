#include "workflow/HttpMessage.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "protocol/detail/HttpMessageParser.h"
#include "protocol/detail/HttpText.h"

namespace protocol
{

namespace
{

const char kContinueReply[] = "HTTP/1.1 100 Continue\r\n\r\n";

template<bool isRequest>
HttpMessageParser<isRequest> *parser_in(unsigned char *storage)
{
    return std::launder(reinterpret_cast<HttpMessageParser<isRequest> *>(storage));
}

} // namespace

// Grows to the larger of want and twice the capacity: cap 100 with want 120 gives 200, with want
// 300 gives 300. If realloc fails the old block is still there, and data and cap still describe
// it.
bool HttpMessage::Bytes::reserve(size_t want)
{
    if (want <= cap)
        return true;
    size_t grow = cap * 2;
    size_t next = grow > want ? grow : want;
    void *p = realloc(data, next);
    if (!p)
        return false;
    data = static_cast<char *>(p);
    cap = next;
    return true;
}

void HttpMessage::Bytes::release()
{
    if (!data)
        return;
    free(data);
    data = nullptr;
    len = 0;
    cap = 0;
}

HttpMessage::HttpMessage(bool is_resp) : is_resp_(is_resp)
{
}

HttpMessage::~HttpMessage()
{
    if (state_ == PARSE_BODY)
        abort_sink(ECONNRESET);
    destroy_parser();
    buf_.release();
    text_.release();
    out_copy_.release();
    head_.release();
}

HttpMessage::HttpMessage(HttpMessage&& other) noexcept :
    ProtocolMessage(std::move(other)),
    is_resp_(other.is_resp_)
{
    move_from(other);
}

HttpMessage& HttpMessage::operator=(HttpMessage&& other) noexcept
{
    if (this != &other) {
        // The old parser and buffers must go before move_from() overwrites the pointers to them.
        // is_resp_ is not taken over, so both messages must be of the same kind: it decides which
        // parser type is built in the storage.
        clear_all();
        ProtocolMessage::operator=(std::move(other));
        move_from(other);
    }
    return *this;
}

void HttpMessage::move_from(HttpMessage& other) noexcept
{
    zero_body_ = other.zero_body_;
    header_only_ = other.header_only_;
    expect_continue_ = other.expect_continue_;
    chunked_ = other.chunked_;
    keep_alive_ = other.keep_alive_;
    has_connection_ = other.has_connection_;
    has_content_length_ = other.has_content_length_;
    has_keep_alive_ = other.has_keep_alive_;
    header_complete_ = other.header_complete_;
    connection_decided_ = other.connection_decided_;
    state_ = other.state_;
    pending_cr_ = other.pending_cr_;
    continue_sent_ = other.continue_sent_;
    transfer_encoding_ = other.transfer_encoding_;
    head_hook_ = other.head_hook_;
    head_hook_ctx_ = other.head_hook_ctx_;
    sink_ = other.sink_;
    body_limit_ = other.body_limit_;
    body_received_ = other.body_received_;
    sink_done_ = other.sink_done_;
    body_expected_ = other.body_expected_;
    held_.store(other.held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    parts_set_ = other.parts_set_;
    error_ = other.error_;
    for (int i = 0; i < 3; i++)
        parts_[i] = std::move(other.parts_[i]);

    buf_ = other.buf_;
    other.buf_ = Bytes();
    pending_ = other.pending_;
    header_len_ = other.header_len_;
    skipped_ = other.skipped_;
    text_ = other.text_;
    other.text_ = Bytes();
    lines_.take(other.lines_);
    std::copy(other.first_line_, other.first_line_ + 2, first_line_);
    blocks_.take(other.blocks_);
    out_copy_ = other.out_copy_;
    other.out_copy_ = Bytes();
    output_size_ = other.output_size_;
    head_ = other.head_;
    other.head_ = Bytes();

    // A parse in progress goes on in this message: the parser's own
    // positions are relative to the buffer, which moved by pointer.
    if (other.parser_live_) {
        if (is_resp_) {
            new (parser_)
                HttpMessageParser<false>(std::move(*parser_in<false>(other.parser_)), this);
        } else {
            new (parser_) HttpMessageParser<true>(std::move(*parser_in<true>(other.parser_)), this);
        }
        parser_live_ = true;
    }
    other.clear_all();
}

// Back to a fresh message of the same kind; the size limit is kept.
void HttpMessage::clear_all()
{
    destroy_parser();
    buf_.release();
    out_copy_.release();
    head_.release();
    blocks_.clear();
    reset_received();
    output_size_ = 0;
    zero_body_ = false;
    header_only_ = false;
    state_ = PARSE_IDLE;
    pending_cr_ = false;
    pending_ = 0;
    skipped_ = 0;
    error_ = 0;
    head_hook_ = nullptr;
    head_hook_ctx_ = nullptr;
    sink_ = nullptr;
    body_limit_ = SIZE_MAX;
    body_received_ = 0;
    sink_done_ = false;
    held_.store(false, std::memory_order_relaxed);
}

// Forgets the start line, headers and flags (before a parse restarts on an
// interim response, or when clearing).
void HttpMessage::reset_received()
{
    for (int i = 0; i < 3; i++)
        parts_[i] = std::string();
    parts_set_ = 0;
    text_.release();
    lines_.clear();
    std::fill(first_line_, first_line_ + 2, kNoLine);
    expect_continue_ = false;
    chunked_ = false;
    keep_alive_ = true;
    has_connection_ = false;
    has_content_length_ = false;
    has_keep_alive_ = false;
    header_complete_ = false;
    connection_decided_ = false;
    continue_sent_ = false;
    transfer_encoding_ = false;
    body_expected_ = false;
    header_len_ = 0;
}

// Builds the parser in place, so a live one must be destroyed first. The template flag is
// isRequest, the reverse of is_resp_, and code that reads the storage back has to choose the same
// way.
void HttpMessage::start_parser()
{
    static_assert(sizeof(HttpMessageParser<true>) <= kParserSize &&
                      sizeof(HttpMessageParser<false>) <= kParserSize &&
                      alignof(HttpMessageParser<true>) <= 8 &&
                      alignof(HttpMessageParser<false>) <= 8,
                  "parser storage too small");
    if (is_resp_)
        new (parser_) HttpMessageParser<false>(this);
    else
        new (parser_) HttpMessageParser<true>(this);
    parser_live_ = true;
}

void HttpMessage::destroy_parser()
{
    if (!parser_live_)
        return;
    if (is_resp_)
        parser_in<false>(parser_)->~HttpMessageParser<false>();
    else
        parser_in<true>(parser_)->~HttpMessageParser<true>();
    parser_live_ = false;
}

// ---- start line ----------------------------------------------------------

const char *HttpMessage::get_part(int part) const
{
    // The bit tells an unset part from an empty one: a received response with no reason phrase
    // gives an empty string, not null.
    if (!(parts_set_ & (1u << part)))
        return nullptr;
    return parts_[part].c_str();
}

bool HttpMessage::get_part(int part, std::string& value) const
{
    if (!(parts_set_ & (1u << part)))
        return false;
    value = parts_[part];
    return true;
}

bool HttpMessage::set_part(int part, const char *value, size_t len)
{
    if (!value)
        return false;
    bool ok;
    if (!is_resp_ && part == PART_FIRST)
        ok = http_text::is_token(value, len);
    else if (is_resp_ && part == PART_THIRD)
        ok = http_text::is_line_safe(value, len);
    else
        ok = http_text::is_word(value, len);
    if (!ok)
        return false;
    set_known_part(part, value, len);
    return true;
}

void HttpMessage::set_known_part(int part, const char *value, size_t len)
{
    parts_[part].assign(value, len);
    parts_set_ |= (1u << part);
    if (part == (is_resp_ ? PART_FIRST : PART_THIRD) && !connection_decided_) {
        keep_alive_ = !(http_text::iequals(value, len, "HTTP/1.0", 8) ||
                        (len >= 6 && memcmp(value, "HTTP/0", 6) == 0));
    }
}

const char *HttpMessage::get_http_version() const
{
    return get_part(is_resp_ ? PART_FIRST : PART_THIRD);
}

bool HttpMessage::get_http_version(std::string& version) const
{
    return get_part(is_resp_ ? PART_FIRST : PART_THIRD, version);
}

bool HttpMessage::set_http_version(const char *version)
{
    return version && set_part(is_resp_ ? PART_FIRST : PART_THIRD, version, strlen(version));
}

bool HttpMessage::set_http_version(const std::string& version)
{
    return set_part(is_resp_ ? PART_FIRST : PART_THIRD, version.data(), version.size());
}

// ---- header lines --------------------------------------------------------

bool HttpMessage::push_line(const Line& line)
{
    // first_line_ stores line indexes as uint32_t, so the count must stay in that range.
    if (lines_.size() == UINT32_MAX)
        return false;
    lines_.push_back(line);
    return true;
}

namespace
{

// The header kind of each KnownHeader, in its order.
constexpr int kKnownKinds[] = {http_text::HEADER_HOST, http_text::HEADER_CONTENT_TYPE};

} // namespace

// Call it right after push_line(), since it records index size() - 1. A later line of the same
// kind does not replace the recorded one.
void HttpMessage::note_line(int kind)
{
    for (size_t which = 0; which < 2; which++) {
        if (kind == kKnownKinds[which] && first_line_[which] == kNoLine)
            first_line_[which] = static_cast<uint32_t>(lines_.size() - 1);
    }
}

void HttpMessage::erase_line(size_t index)
{
    if (index >= lines_.size())
        return;
    lines_.erase(index);
    for (size_t which = 0; which < 2; which++) {
        uint32_t& first = first_line_[which];
        if (first == kNoLine || first < index)
            continue;
        if (first > index) {
            first--;
            continue;
        }
        // The first line of its kind is gone: a later one takes its place.
        first = kNoLine;
        for (size_t i = index; i < lines_.size(); i++) {
            const Line& line = lines()[i];
            if (http_text::header_kind(line_ptr(line.name_off), line.name_len) ==
                kKnownKinds[which]) {
                first = static_cast<uint32_t>(i);
                break;
            }
        }
    }
}

// Appends "text\0" to text_; *off is its offset with kTextBit set.
// Inlined into its callers: it is most of what adding a header line costs,
// and left to the compiler it is sometimes called instead.
[[gnu::always_inline]] inline bool HttpMessage::store_text(const void *text, size_t len,
                                                           uint32_t *off)
{
    // Offsets must stay below kTextBit, as that bit marks text_. Testing len first keeps the
    // subtraction from wrapping, and the -1 leaves room for the NUL.
    size_t at = text_.len;
    if (len >= kTextBit || at > kTextBit - 1 - len)
        return false;
    if (at + len + 1 > text_.cap && !text_.reserve(at + len + 1 > 256 ? at + len + 1 : 256))
        return false;
    if (len)
        memcpy(text_.data + at, text, len);
    text_.data[at + len] = '\0';
    text_.len = at + len + 1;
    *off = static_cast<uint32_t>(at) | kTextBit;
    return true;
}

// Folds one header into the flags. A Connection value settles keep_alive_ when the whole value is
// Keep-Alive or close; with another value, such as Upgrade, has_connection_ is set and keep_alive_
// stays as it was.
void HttpMessage::note_header(int kind, const char *value, size_t len)
{
    switch (kind) {
    case http_text::HEADER_CONNECTION:
        has_connection_ = true;
        if (http_text::iequals(value, len, "Keep-Alive", 10)) {
            keep_alive_ = true;
            connection_decided_ = true;
        } else if (http_text::iequals(value, len, "close", 5)) {
            keep_alive_ = false;
            connection_decided_ = true;
        }
        break;
    case http_text::HEADER_KEEP_ALIVE: has_keep_alive_ = true; break;
    case http_text::HEADER_CONTENT_LENGTH: has_content_length_ = true; break;
    case http_text::HEADER_TRANSFER_ENCODING:
        transfer_encoding_ = true;
        if (http_text::final_coding_chunked(value, len))
            chunked_ = true;
        break;
    default: break;
    }
}

// Runs before anything is stored, so a refused header changes nothing. A null value is accepted
// with length 0, and both lengths must stay below kTextBit, which also lets them fit the 32-bit
// fields of a Line.
bool HttpMessage::check_header(const void *name, size_t name_len, const void *value,
                               size_t value_len) const
{
    if (!name || !http_text::is_token(static_cast<const char *>(name), name_len))
        return false;
    if (value_len != 0 && !value)
        return false;
    if (name_len >= kTextBit || value_len >= kTextBit)
        return false;
    return http_text::is_line_safe(static_cast<const char *>(value), value_len);
}

bool HttpMessage::add_header(const struct HttpMessageHeader *header)
{
    if (!header || !check_header(header->name, header->name_len, header->value, header->value_len))
        return false;
    Line line;
    line.name_len = static_cast<uint32_t>(header->name_len);
    line.value_len = static_cast<uint32_t>(header->value_len);
    // The line is pushed last: a failure may leave unused bytes in text_, but no line refers to
    // them.
    if (!store_text(header->name, header->name_len, &line.name_off) ||
        !store_text(header->value, header->value_len, &line.value_off) || !push_line(line))
        return false;
    int kind = http_text::header_kind(static_cast<const char *>(header->name), header->name_len);
    note_line(kind);
    note_header(kind, static_cast<const char *>(header->value), header->value_len);
    return true;
}

bool HttpMessage::add_header_pair(const char *name, const char *value)
{
    if (!name || !value)
        return false;
    struct HttpMessageHeader h = {name, strlen(name), value, strlen(value)};
    return add_header(&h);
}

bool HttpMessage::add_header_pair(const std::string& name, const std::string& value)
{
    struct HttpMessageHeader h = {name.data(), name.size(), value.data(), value.size()};
    return add_header(&h);
}

// Replaces the value of the first line with this name, leaves later duplicates alone, and adds a
// line when there is no match. The new value goes to the end of text_ even if the line was parsed
// into buf_; the old bytes just stay unused.
bool HttpMessage::set_header(const struct HttpMessageHeader *header)
{
    if (!header || !check_header(header->name, header->name_len, header->value, header->value_len))
        return false;
    const char *name = static_cast<const char *>(header->name);
    Line *all = lines();
    for (size_t i = 0; i < lines_.size(); i++) {
        Line& line = all[i];
        if (!http_text::iequals(line_ptr(line.name_off), line.name_len, name, header->name_len))
            continue;
        uint32_t off;
        if (!store_text(header->value, header->value_len, &off))
            return false;
        line.value_off = off;
        line.value_len = static_cast<uint32_t>(header->value_len);
        note_header(http_text::header_kind(name, header->name_len),
                    static_cast<const char *>(header->value), header->value_len);
        return true;
    }
    return add_header(header);
}

bool HttpMessage::set_header_pair(const char *name, const char *value)
{
    if (!name || !value)
        return false;
    struct HttpMessageHeader h = {name, strlen(name), value, strlen(value)};
    return set_header(&h);
}

bool HttpMessage::set_header_pair(const std::string& name, const std::string& value)
{
    struct HttpMessageHeader h = {name.data(), name.size(), value.data(), value.size()};
    return set_header(&h);
}

// ---- received body -------------------------------------------------------

bool HttpMessage::get_parsed_body(const void **body, size_t *size) const
{
    // Both tests are needed, because end_parsing() can reach PARSE_DONE without a complete header.
    // With an 80-byte header and 100 bytes in buf_, the body is the 20 bytes at offset 80. A
    // chunked body still contains its chunk-size lines and trailer.
    if (state_ != PARSE_DONE || !header_complete_)
        return false;
    *body = buf_.data + header_len_;
    *size = buf_.len - header_len_;
    return true;
}

// ---- output body ---------------------------------------------------------

bool HttpMessage::append_output_body(const void *buf, size_t size)
{
    if (size == 0)
        return true;
    if (!buf)
        return false;
    // Blocks of copied data hold an offset, not a pointer, because a later reserve() may move
    // out_copy_. Appending 10 and then 5 bytes gives one block of 15 at offset 0; with a nocopy
    // block between them, the 5 bytes get their own block at offset 10.
    size_t at = out_copy_.len;
    if (size > SIZE_MAX - at || !out_copy_.reserve(at + size))
        return false;
    memcpy(out_copy_.data + at, buf, size);
    out_copy_.len += size;
    output_size_ += size;
    // Consecutive copies extend one block.
    if (blocks_.size() != 0) {
        Block& last = blocks_.data()[blocks_.size() - 1];
        if (!last.ptr && last.fd < 0 && last.off + last.size == at) {
            last.size += size;
            return true;
        }
    }
    blocks_.push_back(Block{nullptr, at, size, -1});
    return true;
}

bool HttpMessage::append_output_body(const char *buf)
{
    return buf && append_output_body(buf, strlen(buf));
}

bool HttpMessage::append_output_body(const std::string& buf)
{
    return append_output_body(buf.data(), buf.size());
}

// Keeps just the pointer, so the caller's memory must stay in place and unchanged until the output
// is sent or the block is cleared. The std::string overload needs the same, so a temporary string
// will not do.
bool HttpMessage::append_output_body_nocopy(const void *buf, size_t size)
{
    if (size == 0)
        return true;
    if (!buf)
        return false;
    blocks_.push_back(Block{static_cast<const char *>(buf), 0, size, -1});
    output_size_ += size;
    return true;
}

bool HttpMessage::append_output_body_nocopy(const char *buf)
{
    return buf && append_output_body_nocopy(buf, strlen(buf));
}

bool HttpMessage::append_output_body_nocopy(const std::string& buf)
{
    return append_output_body_nocopy(buf.data(), buf.size());
}

// The descriptor is stored as given, without dup(), so it must stay open until the data is sent.
// In such a block off is the file offset, and fd >= 0 is what tells it from a memory block.
bool HttpMessage::append_output_body_file(int fd, off_t offset, size_t size)
{
    if (fd < 0 || offset < 0)
        return false;
    if (size == 0)
        return true;
    blocks_.push_back(Block{nullptr, static_cast<size_t>(offset), size, fd});
    output_size_ += size;
    return true;
}

void HttpMessage::clear_output_body()
{
    blocks_.clear();
    out_copy_.release();
    output_size_ = 0;
}

size_t HttpMessage::get_output_body_blocks(const void *buf[], size_t size[], size_t max) const
{
    size_t n = std::min(max, blocks_.size());
    const Block *all = blocks_.data();
    for (size_t i = 0; i < n; i++) {
        const Block& b = all[i];
        // A file block has no address to hand out, so the list ends before it: copy, file, nocopy
        // gives 1.
        if (b.fd >= 0)
            return i;
        buf[i] = b.ptr ? b.ptr : out_copy_.data + b.off;
        size[i] = b.size;
    }
    return n;
}

size_t HttpMessage::get_output_body_merged(void *buf, size_t size) const
{
    // Both checks come before the first write, so buf is untouched on failure. output_size_ counts
    // file blocks too, so a short buffer gives ENOSPC even when a file block is present.
    if (size < output_size_) {
        errno = ENOSPC;
        return (size_t)-1;
    }
    const Block *all = blocks_.data();
    for (size_t i = 0; i < blocks_.size(); i++) {
        if (all[i].fd >= 0) {
            errno = EINVAL;
            return (size_t)-1;
        }
    }
    char *p = static_cast<char *>(buf);
    for (size_t i = 0; i < blocks_.size(); i++) {
        const Block& b = all[i];
        memcpy(p, b.ptr ? b.ptr : out_copy_.data + b.off, b.size);
        p += b.size;
    }
    return output_size_;
}

// ---- encode --------------------------------------------------------------

int HttpMessage::encode(struct iovec vectors[], int max)
{
    if ((parts_set_ & 7) != 7) {
        errno = EBADMSG;
        return -1;
    }
    // The head takes one vector and each block another, so max 3 allows two blocks. max < 1 is
    // tested first because 0 would wrap to a huge size in the second test.
    if (max < 1 || static_cast<size_t>(max) - 1 < blocks_.size()) {
        errno = EOVERFLOW;
        return -1;
    }

    // The 4 is for two spaces and the CRLF of the start line, the 2 for the closing empty line; a
    // header line adds 4 for colon, space and CRLF. The writes below check no bounds, so this sum
    // must match them byte for byte.
    size_t total = parts_[0].size() + parts_[1].size() + parts_[2].size() + 4 + 2;
    const Line *all = lines();
    for (size_t i = 0; i < lines_.size(); i++)
        total += all[i].name_len + all[i].value_len + 4;
    if (!head_.reserve(total)) {
        errno = ENOMEM;
        return -1;
    }

    char *p = head_.data;
    auto put = [&p](const void *s, size_t n) {
        memcpy(p, s, n);
        p += n;
    };
    put(parts_[0].data(), parts_[0].size());
    *p++ = ' ';
    put(parts_[1].data(), parts_[1].size());
    *p++ = ' ';
    put(parts_[2].data(), parts_[2].size());
    *p++ = '\r';
    *p++ = '\n';
    for (size_t i = 0; i < lines_.size(); i++) {
        put(line_ptr(all[i].name_off), all[i].name_len);
        *p++ = ':';
        *p++ = ' ';
        put(line_ptr(all[i].value_off), all[i].value_len);
        *p++ = '\r';
        *p++ = '\n';
    }
    *p++ = '\r';
    *p++ = '\n';
    head_.len = total;

    // The vectors point into this message and into the callers' nocopy memory, so neither may
    // change or go away until they are written out.
    vectors[0].iov_base = head_.data;
    vectors[0].iov_len = total;
    int n = 1;
    if (header_only_)
        return n;
    const Block *all_blocks = blocks_.data();
    for (size_t i = 0; i < blocks_.size(); i++) {
        const Block& b = all_blocks[i];
        if (b.fd >= 0)
            vectors[n].iov_base = nullptr;
        else
            vectors[n].iov_base = const_cast<char *>(b.ptr ? b.ptr : out_copy_.data + b.off);
        vectors[n].iov_len = b.size;
        n++;
    }
    return n;
}

// Resolves the null bases that encode() leaves for file blocks, counted from 0. k goes down at
// file blocks alone: for copy, file A, copy, file B, k = 1 passes A and returns B. With too few
// file blocks the fd is -1.
CommFileRegion HttpMessage::file_region(int k) const
{
    const Block *all = blocks_.data();
    for (size_t i = 0; i < blocks_.size(); i++) {
        if (all[i].fd >= 0 && k-- == 0)
            return CommFileRegion{all[i].fd, static_cast<off_t>(all[i].off)};
    }
    return CommFileRegion{-1, 0};
}

// ---- parse ---------------------------------------------------------------

size_t HttpMessage::budget() const
{
    // Skipped empty lines and dropped interim replies count as well: limit 1000, 2 skipped and 300
    // stored leave 698. pending_ is left out, so the parser subtracts it where it matters.
    size_t spent = skipped_ + buf_.len;
    return spent >= size_limit_ ? 0 : size_limit_ - spent;
}

int HttpMessage::fail(int error)
{
    if (state_ == PARSE_BODY)
        abort_sink(error);
    destroy_parser();
    // Lines of a header block that never completed may point at bytes that
    // were not kept.
    if (!header_complete_)
        reset_received();
    state_ = PARSE_FAILED;
    error_ = error;
    errno = error;
    return -1;
}

void HttpMessage::abort_sink(int error)
{
    held_.store(false, std::memory_order_relaxed);
    if (!sink_ || sink_done_)
        return;
    sink_done_ = true;
    sink_->body_abort(error);
}

void HttpMessage::resume_body()
{
    if (held_.exchange(false, std::memory_order_acq_rel))
        resume_input();
}

bool HttpMessage::after_header(bool chunked, bool done, bool has_length, uint64_t length,
                               bool interim)
{
    header_complete_ = true;
    header_len_ = buf_.len;
    state_ = PARSE_BODY;
    chunked_ = chunked;
    // Stored values end with a NUL: the byte after each one in the header
    // block is a blank or the CR of its line.
    const Line *all = lines();
    for (size_t i = 0; i < lines_.size(); i++) {
        if (!(all[i].value_off & kTextBit))
            buf_.data[all[i].value_off + all[i].value_len] = '\0';
    }
    body_expected_ = !done;
    if (head_hook_ && !interim) {
        if (int error = head_hook_(this, head_hook_ctx_)) {
            // A sink the hook chose has not started: it hears nothing.
            sink_done_ = true;
            fail(error);
            return false;
        }
    }
    if (!done && has_length) {
        if (length > budget() || length > body_limit_) {
            fail(EMSGSIZE);
            return false;
        }
        if (!sink_) {
            uint64_t ahead = std::min<uint64_t>(length, http_text::kMaxBodyReserve);
            buf_.reserve(header_len_ + static_cast<size_t>(ahead) + 1);
        }
    }
    return true;
}

void HttpMessage::finish_parse()
{
    destroy_parser();
    state_ = PARSE_DONE;
    held_.store(false, std::memory_order_relaxed);
    if (!buf_.data)
        return;
    // The NUL after the body; then give back a large unused tail.
    size_t need = buf_.len + 1;
    if (!buf_.reserve(need))
        return;
    buf_.data[buf_.len] = '\0';
    if (buf_.cap - need > 4096 && buf_.cap / 2 > need) {
        void *p = realloc(buf_.data, need);
        if (p) {
            buf_.data = static_cast<char *>(p);
            buf_.cap = need;
        }
    }
}

// Returns 1 when the message is complete, 0 when more is needed and -1 with errno set. On 1, *size
// tells how many bytes were taken, and the rest belongs to the next message. Once done or failed,
// it takes nothing and repeats the result.
int HttpMessage::append(const void *buf, size_t *size)
{
    const char *data = static_cast<const char *>(buf);
    const size_t n = *size;
    if (state_ == PARSE_DONE) {
        *size = 0;
        return 1;
    }
    if (state_ == PARSE_FAILED) {
        *size = 0;
        errno = error_;
        return -1;
    }

    size_t used = 0;
    if (state_ == PARSE_IDLE) {
        // Empty lines before a start line are skipped; no buffer yet.
        while (used < n) {
            char c = data[used];
            // pending_cr_ outlives the call, so a CRLF split between two reads still makes one
            // empty line. A CR followed by another character is an error.
            if (pending_cr_) {
                if (c != '\n') {
                    *size = used;
                    return fail(EBADMSG);
                }
                pending_cr_ = false;
            } else if (c == '\r') {
                pending_cr_ = true;
            } else {
                break;
            }
            used++;
            skipped_++;
        }
        if (skipped_ > size_limit_) {
            *size = used;
            return fail(EMSGSIZE);
        }
        if (used == n) {
            *size = n;
            return 0;
        }
        start_parser();
        state_ = PARSE_HEADER;
    }

    for (;;) {
        size_t taken = 0;
        int ret;
        if (is_resp_)
            ret = parser_in<false>(parser_)->feed(data + used, n - used, &taken);
        else
            ret = parser_in<true>(parser_)->feed(data + used, n - used, &taken);
        used += taken;
        if (ret == HttpMessageParser<false>::kInterim) {
            // An interim reply (100 Continue, 103 ...): drop it and parse
            // the next reply from what is left.
            skipped_ += buf_.len;
            // Resetting len alone keeps the memory for the next reply. The dropped bytes now sit
            // in skipped_, so a long run of interim replies still reaches the size limit.
            buf_.len = 0;
            reset_received();
            destroy_parser();
            start_parser();
            state_ = PARSE_HEADER;
            continue;
        }
        if (ret == 1) {
            finish_parse();
        } else if (ret == 0 && state_ == PARSE_BODY && expect_continue_ && !continue_sent_) {
            // The peer waits for this before it sends the body. A failed
            // write shows up as a failed read on the same connection.
            continue_sent_ = true;
            feedback(kContinueReply, sizeof kContinueReply - 1);
        }
        *size = used;
        return ret;
    }
}

bool HttpMessage::end_parsing()
{
    bool complete = false;
    switch (state_) {
    case PARSE_DONE: return true;
    case PARSE_IDLE: break;
    case PARSE_BODY:
        if (is_resp_) {
            boost::beast::error_code ec;
            auto *parser = parser_in<false>(parser_);
            parser->put_eof(ec);
            complete = !ec && parser->is_done();
        }
        break;
    default: break;
    }
    if (!complete && state_ == PARSE_BODY)
        abort_sink(ECONNRESET);
    // What was received stays readable, pending framing bytes included
    // (dropped for a body that went to a sink).
    if (sink_)
        skipped_ += pending_;
    else
        buf_.len += pending_;
    pending_ = 0;
    finish_parse();
    return complete;
}

} // namespace protocol
