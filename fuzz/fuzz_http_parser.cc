// HTTP message parser: arbitrary bytes, fed at once and in pseudo-random
// pieces, must never crash and must give the same outcome (result, errno,
// bytes consumed, start line, header lines, body, flags). A message that
// parsed completely must survive an encode and a second parse unchanged.
// With a body sink (holding after every piece, or not) the outcome is the
// same again, and the sink receives the decoded body a kept parse has.
//
// Input: byte 0 picks the message kind and options, byte 1 seeds the
// splits, the rest is the wire data.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "workflow/HttpMessage.h"
#include "workflow/HttpUtil.h"

namespace
{

// Collects the body; holds after every piece when asked to.
class Sink : public protocol::HttpBodySink
{
public:
    int body_piece(const void *data, size_t size) override
    {
        if (ended || aborted || size == 0)
            abort();
        body.append(static_cast<const char *>(data), size);
        return hold ? BODY_HOLD : BODY_CONTINUE;
    }
    int body_end() override
    {
        if (ended || aborted)
            abort();
        ended = true;
        return 0;
    }
    void body_abort(int error) override
    {
        if (ended || aborted || error == 0)
            abort();
        aborted = error;
    }
    bool hold = false;
    std::string body;
    bool ended = false;
    int aborted = 0;
};

struct Outcome
{
    int ret = 0;
    int error = 0;
    size_t consumed = 0;
    bool ended = false; // end_parsing result when ret was 0
    std::string first, second, third;
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;
    std::string body;
    std::string decoded;
    unsigned flags = 0;
    std::string sunk; // what a sink received, and how it ended
    bool sink_ended = false;

    bool operator==(const Outcome& o) const
    {
        return ret == o.ret && error == o.error && consumed == o.consumed && ended == o.ended &&
               first == o.first && second == o.second && third == o.third && headers == o.headers &&
               has_body == o.has_body && body == o.body && decoded == o.decoded &&
               flags == o.flags && sunk == o.sunk && sink_ended == o.sink_ended;
    }
};

std::string text(const char *s)
{
    return s ? std::string(s) : std::string("\x01unset");
}

template<class Msg>
void describe(Msg& m, Outcome *o);

template<>
void describe(protocol::HttpRequest& m, Outcome *o)
{
    o->first = text(m.get_method());
    o->second = text(m.get_request_uri());
    o->third = text(m.get_http_version());
    o->flags = m.expect_continue() ? 64 : 0;
}

template<>
void describe(protocol::HttpResponse& m, Outcome *o)
{
    o->first = text(m.get_http_version());
    o->second = text(m.get_status_code());
    o->third = text(m.get_reason_phrase());
}

// Feeds data in pieces: first (unless 0), then sizes from pieces, cycled
// (empty = the rest at once). A size of 0 is an empty read. A hold is
// resumed and the rest of the piece offered again.
template<class Msg>
Outcome run(Msg& m, const std::string& data, const std::vector<size_t>& pieces, size_t first = 0)
{
    Outcome o;
    size_t off = 0;
    size_t i = 0;
    bool finished = false;
    while (off < data.size() && !finished) {
        size_t n = first ? first : pieces.empty() ? data.size() - off : pieces[i++ % pieces.size()];
        first = 0;
        if (n > data.size() - off)
            n = data.size() - off;
        do {
            size_t size = n;
            errno = 0;
            o.ret = m.append(data.data() + off, &size);
            if (o.ret < 0) {
                o.error = errno;
                finished = true;
                break;
            }
            if (o.ret == 1) {
                o.consumed = off + size;
                finished = true;
                break;
            }
            // 0 takes every offered byte, unless the body is held.
            if (size != n && !m.input_held())
                abort();
            m.resume_body();
            off += size;
            n -= size;
        } while (n > 0);
    }
    if (!finished)
        o.consumed = off;
    if (o.ret == 0)
        o.ended = m.end_parsing();

    describe(m, &o);
    protocol::HttpHeaderCursor cursor(&m);
    std::string name, value;
    while (cursor.next(name, value))
        o.headers.emplace_back(name, value);
    const void *body;
    size_t size;
    o.has_body = m.get_parsed_body(&body, &size);
    if (o.has_body) {
        o.body.assign(static_cast<const char *>(body), size);
        if (static_cast<const char *>(body)[size] != '\0')
            abort();
    }
    o.decoded = protocol::HttpUtil::decode_chunked_body(&m);
    o.flags |= (m.is_chunked() ? 1u : 0u) | (m.is_keep_alive() ? 2u : 0u) |
               (m.has_connection_header() ? 4u : 0u) | (m.has_content_length_header() ? 8u : 0u) |
               (m.has_keep_alive_header() ? 16u : 0u) | (m.is_header_complete() ? 32u : 0u);
    return o;
}

// How a message of the run is set up: its size limit, a HEAD reply, a
// sink (0 none, 1 taking every piece, 2 holding after each).
struct Setup
{
    size_t limit;
    bool zero_body;
    int sink;
};

// A message set up for one run, with the sink it may use.
template<class Msg>
struct Subject
{
    explicit Subject(const Setup& setup)
    {
        msg.set_size_limit(setup.limit);
        if (setup.zero_body)
            zero_body();
        if (setup.sink) {
            sink.hold = setup.sink == 2;
            msg.set_body_sink(&sink);
        }
    }
    void zero_body();
    Outcome run(const std::string& data, const std::vector<size_t>& pieces, size_t first = 0)
    {
        Outcome o = ::run(msg, data, pieces, first);
        o.sunk = sink.body;
        o.sink_ended = sink.ended;
        // Ended and aborted never both; a complete parse with a body has
        // ended its sink.
        if (sink.ended && sink.aborted)
            abort();
        return o;
    }

    Sink sink; // before msg: the message may call it as it goes
    Msg msg;
};

template<>
void Subject<protocol::HttpRequest>::zero_body()
{
}

template<>
void Subject<protocol::HttpResponse>::zero_body()
{
    msg.parse_zero_body();
}

template<class Msg>
void check(const std::string& data, const Setup& setup, unsigned seed)
{
    if (setup.sink) {
        // The outcome with a sink is the outcome without one, less the
        // kept body, which the sink received decoded instead.
        Subject<Msg> sunk(setup);
        Outcome got = sunk.run(data, {});
        Setup plain_setup = setup;
        plain_setup.sink = 0;
        Subject<Msg> plain(plain_setup);
        Outcome want = plain.run(data, {});
        if (got.ret != want.ret || got.error != want.error || got.consumed != want.consumed ||
            got.ended != want.ended || got.headers != want.headers || got.flags != want.flags)
            abort();
        if (got.has_body && !got.body.empty())
            abort();
        if (want.ret == 1 && want.has_body &&
            got.sunk != (plain.msg.is_chunked() ? want.decoded : want.body))
            abort();
    }

    Subject<Msg> whole(setup);
    Outcome want = whole.run(data, {});

    std::vector<size_t> pieces;
    unsigned x = seed * 2654435761u + 1;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345u;
        pieces.push_back(1 + (x >> 16) % 23);
    }
    Subject<Msg> split(setup);
    if (!(split.run(data, pieces) == want))
        abort();
    if (data.size() <= 2048) {
        Subject<Msg> bytewise(setup);
        if (!(bytewise.run(data, {1}) == want))
            abort();
        // One read up to a cut the seed picks, then a byte at a time with
        // empty reads between: the pattern that ends a read right after a
        // line and then trickles the rest.
        Subject<Msg> trickle(setup);
        size_t cut = data.empty() ? 0 : 1 + seed * 7919u % data.size();
        if (!(trickle.run(data, {1, 0}, cut) == want))
            abort();
    }

    // Round trip: a complete message, re-encoded with its raw body, parses
    // to the same lines and body.
    if (want.ret != 1 || setup.sink)
        return;
    const void *body;
    size_t size;
    if (!whole.msg.get_parsed_body(&body, &size))
        abort();
    whole.msg.append_output_body_nocopy(body, size);
    Msg moved(std::move(whole.msg)); // the parsed body must survive a move
    struct iovec v[4];
    int n = moved.encode(v, 4);
    if (n < 1)
        abort();
    // Encoding writes "name: value"; a header block near the 64 KiB cap
    // written as "name:value" may not fit again.
    if (v[0].iov_len > 65536)
        return;
    std::string wire;
    for (int i = 0; i < n; i++)
        wire.append(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
    Subject<Msg> again(Setup{(size_t)-1, setup.zero_body, 0});
    Outcome got = again.run(wire, {});
    if (got.ret != 1 || got.consumed != wire.size() || got.first != want.first ||
        got.second != want.second || got.third != want.third || got.headers != want.headers ||
        got.body != want.body)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned mode = data[0];
    const unsigned seed = data[1];
    static const size_t limits[] = {(size_t)-1, 64, 700, 70000};
    Setup setup{limits[(mode >> 2) & 3], (mode & 3) == 3, int((mode >> 4) % 3)};
    std::string wire(reinterpret_cast<const char *>(data) + 2, size - 2);
    if (mode & 1)
        check<protocol::HttpResponse>(wire, setup, seed);
    else
        check<protocol::HttpRequest>(wire, setup, seed);
    return 0;
}
