// HTTP message parser: arbitrary bytes, fed at once and in pseudo-random
// pieces, must never crash and must give the same outcome (result, errno,
// bytes consumed, start line, header lines, body, flags). A message that
// parsed completely must survive an encode and a second parse unchanged.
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

    bool operator==(const Outcome& o) const
    {
        return ret == o.ret && error == o.error && consumed == o.consumed && ended == o.ended &&
               first == o.first && second == o.second && third == o.third && headers == o.headers &&
               has_body == o.has_body && body == o.body && decoded == o.decoded && flags == o.flags;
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
// (empty = the rest at once). A size of 0 is an empty read.
template<class Msg>
Outcome run(Msg& m, const std::string& data, const std::vector<size_t>& pieces, size_t first = 0)
{
    Outcome o;
    size_t off = 0;
    size_t i = 0;
    bool finished = false;
    while (off < data.size()) {
        size_t n = first ? first : pieces.empty() ? data.size() - off : pieces[i++ % pieces.size()];
        first = 0;
        if (n > data.size() - off)
            n = data.size() - off;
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
        if (size != n)
            abort(); // 0 means every offered byte was taken
        off += n;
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

template<class Msg>
void setup(Msg& m, size_t limit, bool zero_body);

template<>
void setup(protocol::HttpRequest& m, size_t limit, bool)
{
    m.set_size_limit(limit);
}

template<>
void setup(protocol::HttpResponse& m, size_t limit, bool zero_body)
{
    m.set_size_limit(limit);
    if (zero_body)
        m.parse_zero_body();
}

template<class Msg>
void check(const std::string& data, size_t limit, bool zero_body, unsigned seed)
{
    Msg whole;
    setup(whole, limit, zero_body);
    Outcome want = run(whole, data, {});

    std::vector<size_t> pieces;
    unsigned x = seed * 2654435761u + 1;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345u;
        pieces.push_back(1 + (x >> 16) % 23);
    }
    Msg split;
    setup(split, limit, zero_body);
    if (!(run(split, data, pieces) == want))
        abort();
    if (data.size() <= 2048) {
        Msg bytewise;
        setup(bytewise, limit, zero_body);
        if (!(run(bytewise, data, {1}) == want))
            abort();
        // One read up to a cut the seed picks, then a byte at a time with
        // empty reads between: the pattern that ends a read right after a
        // line and then trickles the rest.
        Msg trickle;
        setup(trickle, limit, zero_body);
        size_t cut = data.empty() ? 0 : 1 + seed * 7919u % data.size();
        if (!(run(trickle, data, {1, 0}, cut) == want))
            abort();
    }

    // Round trip: a complete message, re-encoded with its raw body, parses
    // to the same lines and body.
    if (want.ret != 1)
        return;
    const void *body;
    size_t size;
    if (!whole.get_parsed_body(&body, &size))
        abort();
    whole.append_output_body_nocopy(body, size);
    Msg moved(std::move(whole)); // the parsed body must survive a move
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
    Msg again;
    setup(again, (size_t)-1, zero_body);
    Outcome got = run(again, wire, {});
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
    size_t limit = limits[(mode >> 2) & 3];
    std::string wire(reinterpret_cast<const char *>(data) + 2, size - 2);
    if (mode & 1)
        check<protocol::HttpResponse>(wire, limit, (mode & 2) != 0, seed);
    else
        check<protocol::HttpRequest>(wire, limit, false, seed);
    return 0;
}
