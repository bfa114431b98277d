/*
 * Drives a message parser through chosen splits of its input and condenses the outcome into values
 * that tests can compare. The feeding functions all go through one loop that calls append until it
 * completes, fails or runs out of data. Its result then goes into a snapshot together with the
 * start line, headers, body and flags read back from the message. Two parses count as the same
 * when their snapshots are equal. Encoding is covered by a separate helper that joins the output
 * pieces.
 */
#pragma once

// Helpers for the HTTP message tests: feed a message in pieces and take a
// comparable snapshot of what it parsed.

#include <errno.h>
#include <stddef.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "workflow/HttpMessage.h"
#include "workflow/HttpUtil.h"

namespace http_test
{

struct FeedResult
{
    int ret = 0;         // last append result
    int error = 0;       // errno when ret == -1
    size_t consumed = 0; // bytes of the input the message took
    bool operator==(const FeedResult& o) const
    {
        // The consumed count matters only for a completed message, where it locates the start of
        // the next one.
        return ret == o.ret && error == o.error && (ret != 1 || consumed == o.consumed);
    }
};

// Feeds data in pieces of the given sizes (the last piece takes the rest)
// until the message completes or fails.
inline FeedResult feed(protocol::HttpMessage *msg, const std::string& data,
                       const std::vector<size_t>& pieces)
{
    FeedResult r;
    size_t off = 0;
    size_t i = 0;
    while (off < data.size()) {
        // Once the list runs out, the remainder goes in as one piece. For 10 bytes and {4} the
        // pieces are 4 and 6; a size larger than what is left is clamped below.
        size_t n = i < pieces.size() ? pieces[i] : data.size() - off;
        if (n > data.size() - off)
            n = data.size() - off;
        i++;
        size_t size = n;
        // Cleared so that the error recorded after a failure cannot be a stale value from an
        // earlier call.
        errno = 0;
        // The size argument works both ways: it holds the bytes offered going in and the bytes
        // taken coming out.
        r.ret = msg->append(data.data() + off, &size);
        if (r.ret < 0) {
            r.error = errno;
            return r;
        }
        if (r.ret == 1) {
            r.consumed = off + size;
            return r;
        }
        if (size != n) { // 0 must take everything offered
            // A value append is not expected to return, so a short take shows up as its own
            // failure instead of silently losing bytes.
            r.ret = -2;
            return r;
        }
        off += n;
    }
    r.consumed = off;
    return r;
}

inline FeedResult feed_all(protocol::HttpMessage *msg, const std::string& data)
{
    return feed(msg, data, {data.size()});
}

inline FeedResult feed_bytewise(protocol::HttpMessage *msg, const std::string& data)
{
    // Parentheses matter here: they build data.size() elements of value 1, whereas braces would
    // build a list of two numbers.
    return feed(msg, data, std::vector<size_t>(data.size(), 1));
}

inline std::vector<size_t> random_pieces(size_t total, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<size_t> out;
    size_t sum = 0;
    while (sum < total) {
        // Gives sizes from 1 to 17. The sum may pass the total by up to 16, which feed clamps, and
        // a fixed seed repeats the same split.
        size_t n = 1 + rng() % 17;
        out.push_back(n);
        sum += n;
    }
    return out;
}

// Everything a parse produced, for comparisons between feeding patterns.
struct Snapshot
{
    FeedResult result;
    std::string first, second, third; // start-line parts ("-" unset)
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;
    std::string body;
    unsigned flags = 0;

    bool operator==(const Snapshot& o) const
    {
        return result == o.result && first == o.first && second == o.second && third == o.third &&
               headers == o.headers && has_body == o.has_body && body == o.body && flags == o.flags;
    }
};

inline std::string or_dash(const char *s)
{
    // A std::string must not be built from null, and the dash keeps an unset part distinct from an
    // empty one such as a blank reason.
    return s ? std::string(s) : std::string("-");
}

inline unsigned flags_of(const protocol::HttpMessage& m)
{
    // One bit per property, so a single integer comparison covers all six; the request snapshot
    // adds 64 as the next free bit.
    return (m.is_chunked() ? 1u : 0u) | (m.is_keep_alive() ? 2u : 0u) |
           (m.has_connection_header() ? 4u : 0u) | (m.has_content_length_header() ? 8u : 0u) |
           (m.has_keep_alive_header() ? 16u : 0u) | (m.is_header_complete() ? 32u : 0u);
}

inline std::vector<std::pair<std::string, std::string>> headers_of(const protocol::HttpMessage& m)
{
    std::vector<std::pair<std::string, std::string>> out;
    protocol::HttpHeaderCursor cursor(&m);
    std::string name, value;
    while (cursor.next(name, value))
        out.emplace_back(name, value);
    return out;
}

inline std::string body_of(const protocol::HttpMessage& m, bool *has)
{
    const void *body;
    size_t size;
    *has = m.get_parsed_body(&body, &size);
    // The pointer and size are read only on success, since they start uninitialised. Passing the
    // size keeps NUL bytes in the body.
    return *has ? std::string(static_cast<const char *>(body), size) : std::string();
}

inline Snapshot snapshot(const protocol::HttpRequest& m, const FeedResult& r)
{
    Snapshot s;
    s.result = r;
    s.first = or_dash(m.get_method());
    s.second = or_dash(m.get_request_uri());
    s.third = or_dash(m.get_http_version());
    s.headers = headers_of(m);
    s.body = body_of(m, &s.has_body);
    s.flags = flags_of(m) | (m.expect_continue() ? 64u : 0u);
    return s;
}

inline Snapshot snapshot(const protocol::HttpResponse& m, const FeedResult& r)
{
    Snapshot s;
    s.result = r;
    s.first = or_dash(m.get_http_version());
    s.second = or_dash(m.get_status_code());
    s.third = or_dash(m.get_reason_phrase());
    s.headers = headers_of(m);
    s.body = body_of(m, &s.has_body);
    s.flags = flags_of(m);
    return s;
}

// The whole encoded message as one string.
inline std::string encoded(protocol::HttpMessage *m, int *count = nullptr)
{
    struct iovec v[64];
    // At most 64 pieces can be returned. If the result is zero or negative the loop is skipped and
    // the string stays empty, so a caller that must tell the cases apart should pass count.
    int n = m->encode(v, 64);
    if (count)
        *count = n;
    std::string out;
    for (int i = 0; i < n; i++)
        out.append(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
    return out;
}

} // namespace http_test
