#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "workflow/ProtocolMessage.h"

namespace protocol
{

// One header line as the cursor hands it out: name and value bytes with
// their lengths (never including the line's CRLF). The pointers are valid
// while the message is not changed, moved or destroyed; a stored value is
// always followed by a NUL byte that its length does not count.
struct HttpMessageHeader
{
    const void *name;
    size_t name_len;
    const void *value;
    size_t value_len;
};

class HttpHeaderCursor;
class HttpMessage;

// Where the body of a received message goes, piece by piece, instead of the
// message's own buffer. Set on a message before its head completes, or from
// its head hook; a message without a body (no Content-Length above 0, not
// chunked, not read until close) never calls it.
//
// Threads: every call comes on the thread that feeds the message.
// Lifetime: the sink must outlive the message's parse; the message never
// frees it. After body_end or body_abort the message makes no more calls.
class HttpBodySink
{
public:
    enum
    {
        BODY_CONTINUE = 0,
        BODY_HOLD = 1
    };
    // The next piece of the body, transfer coding removed, valid during the
    // call only. BODY_CONTINUE goes on; BODY_HOLD: the piece has been
    // taken, and input stops (the connection reads nothing more) until
    // HttpMessage::resume_body(), except that the piece ending a
    // Content-Length body still completes the message; -1 with errno set
    // fails the message with that error (EMSGSIZE -> 413, ENOSPC -> 503,
    // other -> 400).
    virtual int body_piece(const void *data, size_t size) = 0;
    // The whole body has been delivered (called once, right before the
    // message completes). 0, or -1 with errno as above.
    virtual int body_end() = 0;
    // The body will never end: the message failed (error as append reports
    // it) or was cut short or destroyed part-way (ECONNRESET), other than
    // by this sink's own -1. Called at most once, instead of body_end. The
    // message may be destroyed right after: from the moment it is called,
    // resume_body must not be called any more.
    virtual void body_abort(int error) { (void)error; }
    virtual ~HttpBodySink() = default;
};

// An HTTP/1.x message, received (append) or built by code (encode).
//
// Storage. A received message keeps every byte it consumed in one growable
// buffer, allocated at the first byte that is not a leading CRLF: start line,
// header block and the body exactly as received (chunk lines and trailers
// included; a body that goes to a sink is not kept, see below), with header
// lines kept as offsets into it. The buffer is owned
// by the message and moves with it by pointer, so get_parsed_body pointers
// and no-copy body blocks made from them survive moves. A message that has
// received nothing holds no buffer.
//
// Received header lines keep their wire order and names as received; lines
// added by code go after them, in call order. Every setter refuses (returns
// false, message unchanged) text that could break the message on the wire:
// a header name that is not an RFC 9110 token, a value holding CR, LF or NUL,
// a method that is not a token, a URI, version or status code holding a byte
// at or below 0x20 or 0x7F, a reason phrase holding CR, LF or NUL. encode can
// therefore never emit a line holding CR or LF.
//
// Framing of received messages is strict: Content-Length together with
// Transfer-Encoding, differing Content-Length values, a request
// Transfer-Encoding whose final coding is not chunked (or any in an HTTP/1.0
// request), a malformed chunk, obs-fold in a request, NUL or bare CR/LF in
// the header block all fail with EBADMSG. Limits: start line 8192 bytes,
// header name 63, header value 8192, chunk-size line 1024, header block
// 64 KiB (EBADMSG; EMSGSIZE when the size limit is the tighter bound). The
// size limit counts every byte of the message, leading CRLFs and skipped
// interim replies included; a Content-Length beyond it fails as soon as the
// header block is complete. The outcome of a parse never depends on how
// the bytes were split between append calls. Parse into a fresh message.
//
// Received bodies. A body limit (set_body_limit) bounds the body after
// transfer decoding, apart from the size limit. A head hook
// (set_head_hook) sees the header block before the body is read and may
// set the limits and a body sink (HttpBodySink); with a sink the body's
// bytes go there as they arrive and are not kept (only chunk framing that
// is not complete yet stays in the buffer), and trailers are dropped.
//
// Threads: one thread at a time, except resume_body and input_held (any
// thread).
//
// Flags follow the received headers and the headers added by code alike
// (see is_keep_alive); removing a header never clears a flag.
class HttpMessage : public ProtocolMessage
{
public:
    ~HttpMessage() override;

    // Null when unset.
    const char *get_http_version() const;
    bool get_http_version(std::string& version) const;
    bool set_http_version(const char *version);
    bool set_http_version(const std::string& version);

    // Transfer-Encoding seen whose final coding is "chunked".
    bool is_chunked() const { return chunked_; }
    // Starts true; a version "HTTP/1.0" or "HTTP/0.x" makes it false (unless
    // a Connection header decided first); a Connection header whose whole
    // value is "Keep-Alive" (any case) makes it true, "close" false; other
    // Connection values leave it.
    bool is_keep_alive() const { return keep_alive_; }
    bool has_connection_header() const { return has_connection_; }
    bool has_content_length_header() const { return has_content_length_; }
    bool has_keep_alive_header() const { return has_keep_alive_; }
    // The header block of a received message has been parsed.
    bool is_header_complete() const { return header_complete_; }
    // The received header block announced a body: chunked, a
    // Content-Length above 0, or (a response) read until close.
    bool body_expected() const { return body_expected_; }

    // Called once, on the thread that feeds the message, when the header
    // block of a received message (not an interim 1xx response) is complete
    // and has been accepted, before the body limit and the size limit are
    // checked against its Content-Length and before a 100 Continue is sent.
    // It may call set_body_sink, set_body_limit and set_size_limit. Returns
    // 0, or an errno value that fails the message (failure_reply maps it).
    // Set it before the first byte is appended.
    using HeadHook = int (*)(HttpMessage *msg, void *ctx);
    void set_head_hook(HeadHook hook, void *ctx)
    {
        head_hook_ = hook;
        head_hook_ctx_ = ctx;
    }
    // See HttpBodySink; null (the default) keeps the body in the message.
    // Set before the head completes or from the head hook. A message moved
    // in the middle of its body takes the sink along: resume the new one.
    void set_body_sink(HttpBodySink *sink) { sink_ = sink; }
    HttpBodySink *body_sink() const { return sink_; }
    // The most body bytes (after transfer decoding) the message takes;
    // SIZE_MAX, the default, is no limit. A Content-Length beyond it fails
    // with EMSGSIZE as soon as the header block is complete (before any
    // body byte is read and before 100 Continue); a chunked body fails at
    // the chunk that would pass it, a body read until close at the piece.
    void set_body_limit(size_t limit) { body_limit_ = limit; }
    size_t get_body_limit() const { return body_limit_; }
    // Body bytes delivered to the sink, or kept, so far (transfer coding
    // removed).
    uint64_t body_received() const { return body_received_; }
    // Ends a BODY_HOLD: input resumes on the connection's loop. Any thread;
    // harmless when the body is not held, or when the connection has gone
    // (the message still existing). A message fed by hand just takes more
    // bytes again.
    void resume_body();
    // A sink has held the body: append takes nothing more until
    // resume_body() (see CommMessageIn::input_held).
    bool input_held() const override { return held_.load(std::memory_order_acquire); }

    // The peer closed the connection: ends the parse. Returns true when the
    // message is complete (it already was, or its body runs until close),
    // false when it was cut short. Either way the message is then marked
    // complete, so a message whose header arrived has its body so far
    // readable through get_parsed_body.
    bool end_parsing();

    // The first Host or Content-Type line (name matched case-insensitively)
    // without a search: the message keeps the place of the first line of
    // each as lines are parsed, added and erased. False when there is none.
    enum KnownHeader
    {
        KNOWN_HOST = 0,
        KNOWN_CONTENT_TYPE = 1
    };
    bool get_first_header(KnownHeader which, struct HttpMessageHeader *header) const
    {
        return header_text(first_line_[which], header);
    }

    // Append a line (duplicates allowed).
    bool add_header(const struct HttpMessageHeader *header);
    bool add_header_pair(const char *name, const char *value);
    bool add_header_pair(const std::string& name, const std::string& value);
    // Replace the value of the first line whose name matches
    // case-insensitively, else append.
    bool set_header(const struct HttpMessageHeader *header);
    bool set_header_pair(const char *name, const char *value);
    bool set_header_pair(const std::string& name, const std::string& value);

    // The body bytes of a received message whose parse completed, exactly as
    // received (a chunked body with its framing), followed by a NUL that
    // *size does not count; no body, or a body that went to a sink, gives
    // size 0. False for a message that was not received or whose header
    // never completed.
    bool get_parsed_body(const void **body, size_t *size) const;

    // Output body: blocks sent after the header block, in order. The copying
    // forms copy the bytes into the message; the nocopy forms keep the
    // pointer, and the bytes must stay valid until the message has been
    // sent (a server reply: until the task's callback). Never sent: the
    // parsed body (forward it with get_parsed_body + nocopy).
    bool append_output_body(const void *buf, size_t size);
    bool append_output_body(const char *buf);
    bool append_output_body(const std::string& buf);
    bool append_output_body_nocopy(const void *buf, size_t size);
    bool append_output_body_nocopy(const char *buf);
    bool append_output_body_nocopy(const std::string& buf);
    // The next size bytes of the body are those of the open file fd from
    // offset on. They are never read into the message: the connection
    // sends them from the file (sendfile(2) on plain TCP, read and
    // encrypted in bounded steps over TLS). As with the nocopy forms, fd
    // must stay open until the message has been sent. A file that ends
    // before offset + size ends the send with an error and the connection
    // closes, so the peer sees a short message, never a wrong one. False,
    // adding nothing, for fd < 0 or offset < 0. Server replies only: a
    // client task whose request holds a region fails with EINVAL.
    bool append_output_body_file(int fd, off_t offset, size_t size);
    // Counts file regions too.
    size_t get_output_body_size() const { return output_size_; }
    void clear_output_body();
    // Fills at most max pointers and sizes with the memory blocks in
    // order; returns the number filled (empty blocks are not listed). A
    // file region is not memory: the listing stops before the first one.
    size_t get_output_body_blocks(const void *buf[], size_t size[], size_t max) const;
    // Copies the whole output body into buf; returns its size, or
    // (size_t)-1 with errno ENOSPC when size is smaller than the body, or
    // EINVAL when the body holds a file region.
    size_t get_output_body_merged(void *buf, size_t size) const;

    // Whether encode leaves the output body out: the reply to a HEAD
    // request, or a status that has no body. The headers still describe
    // the body, and get_output_body_size still counts it.
    void set_header_only(bool header_only) { header_only_ = header_only; }

    // vectors[0] is the start line and header block (ending with the empty
    // line) as one contiguous block; the non-empty output body blocks
    // follow unless the message is header-only, a file region as a null
    // vector (file_region). -1/EBADMSG when a start-line part is unset,
    // -1/EOVERFLOW when max is too small. The vectors are valid until the
    // message changes.
    int encode(struct iovec vectors[], int max) override;
    CommFileRegion file_region(int k) const override;

    // Incremental parse: see CommMessageIn. After a return of 1 or -1,
    // further calls return the same (1 consuming nothing). A sink's hold
    // returns 0 with *size short of what was offered: the rest is to be
    // offered again after resume_body().
    int append(const void *buf, size_t *size) override;
    // The start line and header block have been parsed.
    bool head_complete() const override { return header_complete_; }

protected:
    explicit HttpMessage(bool is_resp);
    // Transfers everything; the source is left an empty message of its kind
    // (its size limit kept).
    HttpMessage(HttpMessage&& other) noexcept;
    HttpMessage& operator=(HttpMessage&& other) noexcept;

    // Start-line parts: request method, URI, version; response version,
    // code, phrase.
    enum StartPart
    {
        PART_FIRST = 0,
        PART_SECOND = 1,
        PART_THIRD = 2
    };
    const char *get_part(int part) const;
    bool get_part(int part, std::string& value) const;
    bool set_part(int part, const char *value, size_t len);

    // HEAD replies: the next parse expects no body.
    bool zero_body_ = false;
    // encode sends the header block alone.
    bool header_only_ = false;
    // HTTP/1.1 request carrying "Expect: 100-continue".
    bool expect_continue_ = false;

private:
    friend class HttpHeaderCursor;
    template<bool isRequest>
    friend class HttpMessageParser;
    friend class HttpUtil;
    friend class HttpServerReply;

    // set_part for text the engine wrote itself (a status code's digits, a
    // standard reason phrase, a version literal), valid by construction:
    // the checks of set_part are skipped, the rest is the same.
    void set_known_part(int part, const char *value, size_t len);

    // A header line; an offset with kTextBit set points into text_ (text
    // added or rewritten by code), otherwise into the parse buffer.
    struct Line
    {
        uint32_t name_off;
        uint32_t name_len;
        uint32_t value_off;
        uint32_t value_len;
    };
    static constexpr uint32_t kTextBit = 0x80000000u;
    static constexpr unsigned kInlineLines = 8;

    // An output block: ptr set for nocopy blocks; else, with fd set, a
    // file region at offset off; else bytes at off in out_copy_.
    struct Block
    {
        const char *ptr;
        size_t off;
        size_t size;
        int fd;
    };

    // A list whose first N elements live inside the message; longer ones
    // move to a vector. Most messages never allocate for it.
    template<class T, unsigned N>
    struct InlineList
    {
        T *data() { return spilled ? more.data() : first; }
        const T *data() const { return spilled ? more.data() : first; }
        size_t size() const { return count; }

        void push_back(const T& item)
        {
            if (!spilled) {
                if (count < N) {
                    first[count++] = item;
                    return;
                }
                more.reserve(2 * N);
                more.assign(first, first + count);
                spilled = true;
            }
            more.push_back(item);
            count++;
        }
        void erase(size_t index)
        {
            if (index >= count)
                return;
            T *all = data();
            std::copy(all + index + 1, all + count, all + index);
            if (spilled)
                more.pop_back();
            count--;
        }
        void clear()
        {
            more = std::vector<T>();
            spilled = false;
            count = 0;
        }
        // Takes other's elements; other is left empty.
        void take(InlineList& other)
        {
            spilled = other.spilled;
            count = other.count;
            if (spilled)
                more = std::move(other.more);
            else
                std::copy(other.first, other.first + count, first);
            other.clear();
        }

        T first[N];
        std::vector<T> more;
        size_t count = 0;
        bool spilled = false;
    };

    // A malloc'd growable byte buffer; moves by pointer.
    struct Bytes
    {
        char *data = nullptr;
        size_t len = 0;
        size_t cap = 0;
        bool reserve(size_t want);
        void release();
    };

    enum ParseState : uint8_t
    {
        PARSE_IDLE,   // nothing received
        PARSE_HEADER, // inside start line or header block
        PARSE_BODY,   // header done, body incomplete
        PARSE_DONE,   // complete (or ended by end_parsing)
        PARSE_FAILED, // append returned -1
    };

    const char *line_ptr(uint32_t off) const
    {
        return (off & kTextBit) ? text_.data + (off & ~kTextBit) : buf_.data + off;
    }
    Line *lines() { return lines_.data(); }
    const Line *lines() const { return lines_.data(); }
    // push_line appends; note_line then records the appended line when it
    // is the first of a known header (kind: http_text::HeaderKind).
    bool push_line(const Line& line);
    void note_line(int kind);
    void erase_line(size_t index);
    bool store_text(const void *text, size_t len, uint32_t *off);
    void note_header(int kind, const char *value, size_t len);
    bool check_header(const void *name, size_t name_len, const void *value, size_t value_len) const;
    bool header_text(size_t index, struct HttpMessageHeader *header) const
    {
        if (index >= lines_.size())
            return false;
        const Line& line = lines()[index];
        header->name = line_ptr(line.name_off);
        header->name_len = line.name_len;
        header->value = line_ptr(line.value_off);
        header->value_len = line.value_len;
        return true;
    }

    // Bytes this message may still take under its size limit.
    size_t budget() const;
    int fail(int error);
    bool after_header(bool chunked, bool done, bool has_length, uint64_t length, bool interim);
    // Body bytes this message may still take under its body limit.
    size_t body_room() const
    {
        return body_received_ < body_limit_ ? body_limit_ - body_received_ : 0;
    }
    // The sink's body ends without body_end (see HttpBodySink::body_abort).
    void abort_sink(int error);
    void finish_parse();
    void start_parser();
    void destroy_parser();
    void reset_received();
    void clear_all();
    void move_from(HttpMessage& other) noexcept;

    bool is_resp_;

    bool chunked_ = false;
    bool keep_alive_ = true;
    bool has_connection_ = false;
    bool has_content_length_ = false;
    bool has_keep_alive_ = false;
    bool header_complete_ = false;
    // A Connection header decided keep-alive; a later version no longer does.
    bool connection_decided_ = false;
    // Parse bookkeeping.
    ParseState state_ = PARSE_IDLE;
    bool pending_cr_ = false;
    bool continue_sent_ = false;
    bool transfer_encoding_ = false;
    bool parser_live_ = false;
    uint8_t parts_set_ = 0;
    int error_ = 0;

    // Start line.
    std::string parts_[3];

    // Parse buffer: buf_.len bytes consumed (message start to here), then
    // pending_ bytes the parser must see again with more input.
    Bytes buf_;
    size_t pending_ = 0;
    size_t header_len_ = 0;
    // Bytes consumed outside the message proper: leading CRLFs, skipped
    // interim (1xx) responses, and the body bytes (framing included) that
    // went to a sink. They count against the size limit.
    size_t skipped_ = 0;

    // Received bodies: see set_head_hook, set_body_sink, set_body_limit.
    HeadHook head_hook_ = nullptr;
    void *head_hook_ctx_ = nullptr;
    HttpBodySink *sink_ = nullptr;
    size_t body_limit_ = SIZE_MAX;
    uint64_t body_received_ = 0;
    // The sink has had body_end, or failed, or body_abort: no more calls.
    bool sink_done_ = false;
    bool body_expected_ = false;
    // A sink's BODY_HOLD not yet ended by resume_body (which may come from
    // another thread).
    std::atomic<bool> held_{false};

    // Text of header lines added or rewritten by code: "name\0value\0".
    Bytes text_;

    InlineList<Line, kInlineLines> lines_;
    // Index of the first Host and Content-Type line (KnownHeader order), or
    // kNoLine.
    static constexpr uint32_t kNoLine = UINT32_MAX;
    uint32_t first_line_[2] = {kNoLine, kNoLine};

    // Output body blocks in order.
    static constexpr unsigned kInlineBlocks = 2;
    InlineList<Block, kInlineBlocks> blocks_;
    Bytes out_copy_;
    size_t output_size_ = 0;
    // The encoded start line and header block.
    Bytes head_;

    // Storage for the Boost.Beast parser of a parse in progress (its type is
    // private to the protocol sources).
    static constexpr size_t kParserSize = 152;
    alignas(8) unsigned char parser_[kParserSize];
};

// A request: method, URI and version; the body is framed by chunked
// Transfer-Encoding, else Content-Length, else empty. A received request
// carries exactly one Host line, with a value (RFC 9112, 3.2, held for
// HTTP/1.0 as well): one missing, empty or repeated fails the parse
// (EBADMSG) when the header block ends, so a server answers 400 before it
// sends 100 Continue or waits for a body.
class HttpRequest : public HttpMessage
{
public:
    HttpRequest() : HttpMessage(false) {}
    HttpRequest(HttpRequest&& other) noexcept = default;
    HttpRequest& operator=(HttpRequest&& other) noexcept = default;

    const char *get_method() const { return get_part(PART_FIRST); }
    const char *get_request_uri() const { return get_part(PART_SECOND); }
    bool get_method(std::string& method) const { return get_part(PART_FIRST, method); }
    bool get_request_uri(std::string& uri) const { return get_part(PART_SECOND, uri); }
    bool set_method(const char *method);
    bool set_method(const std::string& method);
    bool set_request_uri(const char *uri);
    bool set_request_uri(const std::string& uri);

    // The received header block holds "Expect: 100-continue" (any case) and
    // the version is HTTP/1.1. While parsing, such a request gets
    // "HTTP/1.1 100 Continue" through feedback() once its header is complete
    // and more body is needed; when the declared length already exceeds the
    // body limit or the size limit, or the head hook fails it, append fails
    // instead and no 100 Continue is sent (the server answers with the
    // failure reply, 413 for EMSGSIZE).
    bool expect_continue() const { return expect_continue_; }

    // The method is HEAD (in any letter case): the reply goes out without
    // its body.
    bool reply_without_body() const;

    // What a server answers a request that failed to parse, before it
    // closes the connection: "413 Request Entity Too Large" for EMSGSIZE
    // (also in place of an expected 100 Continue), "503 Service
    // Unavailable" for ENOSPC (a sink out of room), else "400 Bad
    // Request"; each with Content-Length 0 and Connection: close.
    size_t failure_reply(int error, const void **buf) const override;
};

// A response: version, status code (text) and reason phrase; the body is
// framed by chunked Transfer-Encoding, else Content-Length, else runs until
// the connection closes (end_parsing); none for 1xx, 204, 304 and replies
// to HEAD (parse_zero_body). Interim 1xx replies other than 101 are skipped.
class HttpResponse : public HttpMessage
{
public:
    HttpResponse() : HttpMessage(true) {}
    HttpResponse(HttpResponse&& other) noexcept = default;
    HttpResponse& operator=(HttpResponse&& other) noexcept = default;

    const char *get_status_code() const { return get_part(PART_SECOND); }
    const char *get_reason_phrase() const { return get_part(PART_THIRD); }
    bool get_status_code(std::string& code) const { return get_part(PART_SECOND, code); }
    bool get_reason_phrase(std::string& phrase) const { return get_part(PART_THIRD, phrase); }
    bool set_status_code(const char *code);
    bool set_status_code(const std::string& code);
    bool set_reason_phrase(const char *phrase);
    bool set_reason_phrase(const std::string& phrase);

    // The reply answers a HEAD request: expect no body whatever the header
    // says. Call before the first byte is appended.
    void parse_zero_body() { zero_body_ = true; }
};

} // namespace protocol
