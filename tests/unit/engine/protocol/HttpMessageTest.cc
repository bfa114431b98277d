#include "workflow/HttpMessage.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "protocol/detail/HttpMessageParser.h"
#include "workflow/HttpUtil.h"

using protocol::HttpMessageHeader;
using protocol::HttpRequest;
using protocol::HttpResponse;
using namespace http_test;

TEST(HttpMessage, EncodeIsByteExact)
{
    HttpResponse resp;
    ASSERT_TRUE(resp.set_http_version("HTTP/1.1"));
    ASSERT_TRUE(resp.set_status_code("200"));
    ASSERT_TRUE(resp.set_reason_phrase("OK"));
    ASSERT_TRUE(resp.add_header_pair("Content-Type", "text/plain"));
    ASSERT_TRUE(resp.add_header_pair(std::string("X-Dup"), std::string("1")));
    ASSERT_TRUE(resp.add_header_pair("X-Dup", "2"));
    ASSERT_TRUE(resp.add_header_pair("X-Empty", ""));
    // The message keeps only a pointer to this array, so it has to outlive the encode call and the
    // checks on the vectors.
    static const char kept[] = "by reference";
    ASSERT_TRUE(resp.append_output_body("Hello "));
    ASSERT_TRUE(resp.append_output_body(std::string("Ann")));
    // The length is the caller's: just the two bytes "by" of the array become part of the body.
    ASSERT_TRUE(resp.append_output_body_nocopy(kept, 2));
    ASSERT_TRUE(resp.append_output_body(" !", 2));
    // An empty reference succeeds but must not take a vector, or the count below would be 5
    // instead of 4.
    ASSERT_TRUE(resp.append_output_body_nocopy(std::string()));

    struct iovec v[8];
    int n = resp.encode(v, 8);
    ASSERT_EQ(n, 4);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Dup: 1\r\n"
                             "X-Dup: 2\r\nX-Empty: \r\n\r\n";
    // The header block is one vector; the body blocks follow, consecutive
    // copies merged, references kept as given.
    EXPECT_EQ(std::string(static_cast<char *>(v[0].iov_base), v[0].iov_len), head);
    EXPECT_EQ(std::string(static_cast<char *>(v[1].iov_base), v[1].iov_len), "Hello Ann");
    EXPECT_EQ(v[2].iov_base, kept);
    EXPECT_EQ(v[2].iov_len, 2u);
    EXPECT_EQ(std::string(static_cast<char *>(v[3].iov_base), v[3].iov_len), " !");
    // The size counts body bytes only, without the header block: 6 + 3 + 2 + 2 = 13.
    EXPECT_EQ(resp.get_output_body_size(), 13u);

    HttpRequest req;
    ASSERT_TRUE(req.set_method("GET"));
    ASSERT_TRUE(req.set_request_uri(std::string("/?name=Ann")));
    ASSERT_TRUE(req.set_http_version(std::string("HTTP/1.1")));
    ASSERT_TRUE(req.set_header_pair("Host", "h"));
    EXPECT_EQ(encoded(&req, &n), "GET /?name=Ann HTTP/1.1\r\nHost: h\r\n\r\n");
    // With no output body there is nothing after the header block, so a single vector is enough.
    EXPECT_EQ(n, 1);
}

TEST(HttpMessage, EncodeOfParsedMessageRoundTrips)
{
    // A received request (as a proxy forwards it): start line and header
    // lines as received, the raw body attached without copying.
    const std::string wire = "POST /p?q HTTP/1.1\r\nHost: a\r\nX-V: sp  aced\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    HttpRequest in;
    ASSERT_EQ(feed_all(&in, wire).ret, 1);
    const void *body;
    size_t size;
    ASSERT_TRUE(in.get_parsed_body(&body, &size));
    // The output body now points into the message's own parsed body, so encoding needs no second
    // copy of it. The chunk framing is part of those raw bytes, which is why the result can equal
    // the received text.
    ASSERT_TRUE(in.append_output_body_nocopy(body, size));
    EXPECT_EQ(encoded(&in), wire);

    HttpRequest again;
    std::string out = encoded(&in);
    ASSERT_EQ(feed_all(&again, out).ret, 1);
    // Both snapshots are given the same FeedResult, so a difference can only come from the
    // messages themselves.
    EXPECT_TRUE(snapshot(again, FeedResult{1, 0, out.size()}) ==
                snapshot(in, FeedResult{1, 0, out.size()}));
}

TEST(HttpMessage, EncodeFailsWithoutStartLine)
{
    struct Case
    {
        // The three parts stand in start line order: method, URI, version for a request and
        // version, code, phrase for a response. A null part is one that the loop leaves unset.
        const char *name;
        const char *first;
        const char *second;
        const char *third;
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr},
        {"no version", "GET", "/", nullptr},
        {"no uri", "GET", nullptr, "HTTP/1.1"},
        {"no method", nullptr, "/", "HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req;
        if (c.first)
            req.set_method(c.first);
        if (c.second)
            req.set_request_uri(c.second);
        if (c.third)
            req.set_http_version(c.third);
        struct iovec v[4];
        // Cleared first, so that the value checked below was set by this encode call and not by an
        // earlier case.
        errno = 0;
        EXPECT_EQ(req.encode(v, 4), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    const Case responses[] = {
        {"no phrase", "HTTP/1.1", "200", nullptr},
        {"no code", "HTTP/1.1", nullptr, "OK"},
        {"no version", nullptr, "200", "OK"},
    };
    for (const Case& c : responses) {
        SCOPED_TRACE(c.name);
        HttpResponse resp;
        if (c.first)
            resp.set_http_version(c.first);
        if (c.second)
            resp.set_status_code(c.second);
        if (c.third)
            resp.set_reason_phrase(c.third);
        struct iovec v[4];
        errno = 0;
        EXPECT_EQ(resp.encode(v, 4), -1);
        EXPECT_EQ(errno, EBADMSG);
    }

    HttpResponse resp;
    // This supplies both the code and the phrase; with the version added next, the start line is
    // complete and encoding can only fail for lack of vectors.
    protocol::HttpUtil::set_response_status(&resp, 200);
    resp.set_http_version("HTTP/1.1");
    resp.append_output_body("a");
    resp.append_output_body_nocopy("b");
    struct iovec v[3];
    errno = 0;
    // The message needs three vectors: the header block, the copied "a" and the referenced "b".
    // Two are too few, and the failed attempt must not spoil the message, since the next call
    // encodes it with three.
    EXPECT_EQ(resp.encode(v, 2), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(resp.encode(v, 3), 3);
}

// Values are checked eight bytes at a time: a forbidden byte is caught at
// every position, in the wide steps and in the tail, and every other byte
// passes.
TEST(HttpMessage, ValueCheckAtEveryPosition)
{
    // 37 bytes make four steps of eight and a tail of five, so the moving bad byte passes through
    // both kinds of check.
    const size_t kLen = 37;
    for (char bad : {'\r', '\n', '\0'}) {
        for (size_t pos = 0; pos < kLen; pos++) {
            std::string value(kLen, 'v');
            value[pos] = bad;
            HttpResponse resp;
            // The std::string overload carries the length. A C string would end at the NUL and the
            // forbidden byte would never reach the check.
            EXPECT_FALSE(resp.add_header_pair(std::string("X-V"), value))
                << "byte " << int(bad) << " at " << pos;
        }
    }
    // Collects the 253 byte values that are allowed: 1 to 255 without CR and LF. Bytes from 128 up
    // are included, so a check that trips over the sign bit shows here.
    std::string all;
    for (int c = 1; c < 256; c++)
        if (c != '\r' && c != '\n')
            all.push_back(static_cast<char>(c));
    // Dropping 0 to 7 leading bytes shifts the rest against the eight-byte steps, so a byte from
    // the middle of the string is seen at each of the eight places within a step.
    for (size_t start = 0; start < 8; start++) {
        HttpResponse resp;
        EXPECT_TRUE(resp.add_header_pair(std::string("X-V"), all.substr(start))) << start;
    }
}

TEST(HttpMessage, RefusesLineBreaksAndBadTokens)
{
    struct Case
    {
        const char *name;
        // Held with its length because a row may contain a NUL or be empty, which a plain pointer
        // could not tell apart.
        std::string header_name;
        std::string value;
    };
    const Case cases[] = {
        {"CRLF in value", "X-A", "a\r\nInjected: yes"},
        {"LF in value", "X-A", "a\nb"},
        {"CR in value", "X-A", "a\rb"},
        {"NUL in value", "X-A", std::string("a\0b", 3)},
        {"CRLF in name", "X-A\r\nInjected", "v"},
        {"colon in name", "X:A", "v"},
        {"blank in name", "X A", "v"},
        {"empty name", "", "v"},
        {"LF in name", "X\n", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req;
        req.set_method("GET");
        req.set_request_uri("/");
        req.set_http_version("HTTP/1.1");
        req.add_header_pair("Keep", "1");
        // Taken while the message holds one good line. After all the refused calls the bytes must
        // be the same, which shows that neither add nor set stores part of a line before refusing
        // it.
        std::string before = encoded(&req);
        HttpMessageHeader h = {c.header_name.data(), c.header_name.size(), c.value.data(),
                               c.value.size()};
        EXPECT_FALSE(req.add_header(&h));
        EXPECT_FALSE(req.set_header(&h));
        EXPECT_FALSE(req.add_header_pair(c.header_name, c.value));
        EXPECT_FALSE(req.set_header_pair(c.header_name, c.value));
        // The C string overloads see a value only up to its first NUL. For "a\0b" they would be
        // given the valid value "a" and accept it, so such rows skip them.
        if (c.header_name.find('\0') == std::string::npos &&
            c.value.find('\0') == std::string::npos) {
            EXPECT_FALSE(req.add_header_pair(c.header_name.c_str(), c.value.c_str()));
            EXPECT_FALSE(req.set_header_pair(c.header_name.c_str(), c.value.c_str()));
        }
        EXPECT_EQ(encoded(&req), before);
    }

    HttpRequest req;
    EXPECT_FALSE(req.set_method("GE T"));
    EXPECT_FALSE(req.set_method(""));
    EXPECT_FALSE(req.set_method(nullptr));
    EXPECT_FALSE(req.set_request_uri("/a b"));
    EXPECT_FALSE(req.set_request_uri("/a\r\nX: y"));
    EXPECT_FALSE(req.set_http_version("HTTP/1.1\r\n"));
    // A refused start line part stays unset, and the getter reports that as a null pointer rather
    // than an empty string.
    EXPECT_EQ(req.get_method(), nullptr);
    EXPECT_EQ(req.get_request_uri(), nullptr);
    EXPECT_FALSE(req.add_header_pair(nullptr, "v"));
    EXPECT_FALSE(req.add_header(nullptr));

    HttpResponse resp;
    EXPECT_FALSE(resp.set_status_code("20 0"));
    EXPECT_FALSE(resp.set_reason_phrase("OK\r\nSet-Cookie: x"));
    // Unlike the status code, the phrase may contain blanks and may be empty. Line breaks are
    // still refused, as they would end the start line early.
    EXPECT_TRUE(resp.set_reason_phrase("Spaces Are Fine"));
    EXPECT_TRUE(resp.set_reason_phrase(""));
    std::string phrase;
    // An empty phrase counts as set: the getter succeeds, and the text of the earlier call has
    // been replaced.
    EXPECT_TRUE(resp.get_reason_phrase(phrase));
    EXPECT_EQ(phrase, "");
}

TEST(HttpMessage, FlagsFromAddedHeaders)
{
    struct Case
    {
        const char *name;
        const char *value;
        // The expected flags after adding the one line to a message without a version. Keep-alive
        // is true there unless a Connection value of close turns it off, so "Upgrade" leaves it
        // alone.
        bool keep_alive;
        bool connection;
        bool content_length;
        bool keep_alive_header;
        bool chunked;
    };
    const Case cases[] = {
        // name               value               ka     conn   cl     kah    chunk
        {"Connection", "close", false, true, false, false, false},
        {"connection", "CLOSE", false, true, false, false, false},
        {"Connection", "Keep-Alive", true, true, false, false, false},
        {"Connection", "Upgrade", true, true, false, false, false},
        {"Keep-Alive", "timeout=5", true, false, false, true, false},
        {"Content-Length", "12", true, false, true, false, false},
        {"Transfer-Encoding", "chunked", true, false, false, false, true},
        {"transfer-encoding", "gzip, chunked", true, false, false, false, true},
        {"Transfer-Encoding", "identity", true, false, false, false, false},
        {"X-Other", "close", true, false, false, false, false},
    };
    // Runs the table twice because a set on a message without that name also adds a line, and has
    // to update the flags just as an add does.
    for (int use_set = 0; use_set < 2; use_set++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + c.value + (use_set ? " (set)" : ""));
            HttpResponse resp;
            if (use_set)
                ASSERT_TRUE(resp.set_header_pair(c.name, c.value));
            else
                ASSERT_TRUE(resp.add_header_pair(c.name, c.value));
            EXPECT_EQ(resp.is_keep_alive(), c.keep_alive);
            EXPECT_EQ(resp.has_connection_header(), c.connection);
            EXPECT_EQ(resp.has_content_length_header(), c.content_length);
            EXPECT_EQ(resp.has_keep_alive_header(), c.keep_alive_header);
            EXPECT_EQ(resp.is_chunked(), c.chunked);
            // Header lines added by code do not make the header complete; that flag tells of
            // parsing, and nothing was parsed here.
            EXPECT_FALSE(resp.is_header_complete());
        }
    }

    // A later value decides; removing the line clears nothing.
    HttpResponse resp;
    resp.add_header_pair("Connection", "close");
    resp.set_header_pair("Connection", "Keep-Alive");
    EXPECT_TRUE(resp.is_keep_alive());
    resp.set_header_pair("Transfer-Encoding", "chunked");
    protocol::HttpHeaderCursor cursor(&resp);
    EXPECT_TRUE(cursor.find_and_erase(std::string("Transfer-Encoding")));
    EXPECT_TRUE(resp.is_chunked());

    // The version decides until a Connection header does.
    HttpResponse old;
    old.set_http_version("HTTP/1.0");
    EXPECT_FALSE(old.is_keep_alive());
    old.set_http_version("HTTP/1.1");
    EXPECT_TRUE(old.is_keep_alive());
    old.add_header_pair("Connection", "close");
    // Setting HTTP/1.1 once more must not turn keep-alive back on, although the same call did so
    // before the Connection line was there.
    old.set_http_version("HTTP/1.1");
    EXPECT_FALSE(old.is_keep_alive());
}

TEST(HttpMessage, SetHeaderReplacesFirstMatch)
{
    HttpRequest req;
    ASSERT_EQ(feed_all(&req, "GET / HTTP/1.1\r\nHost: client\r\nX: 1\r\n\r\n").ret, 1);
    ASSERT_TRUE(req.add_header_pair("host", "CLIENT"));
    ASSERT_TRUE(req.set_header_pair("HOST", "target:8080"));
    ASSERT_TRUE(req.set_header_pair("New", "n"));
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "target:8080"}, {"X", "1"}, {"host", "CLIENT"}, {"New", "n"}};
    EXPECT_EQ(headers_of(req), want);
    EXPECT_EQ(encoded(&req), "GET / HTTP/1.1\r\nHost: target:8080\r\nX: 1\r\nhost: CLIENT\r\n"
                             "New: n\r\n\r\n");
}

// The first body blocks live inside the message, later ones in a vector:
// moving must carry either kind along and leave the source without a body.
TEST(HttpMessage, OutputBodyBlocksMoveInlineAndSpilled)
{
    static const char ref[] = "R";
    // With six blocks the body is "aRcReR"; the smaller counts stop earlier in the same pattern,
    // so the list is moved at several lengths.
    for (int blocks : {1, 2, 3, 6}) {
        SCOPED_TRACE(blocks);
        HttpResponse resp;
        std::string expected;
        for (int i = 0; i < blocks; i++) {
            // Copied and referenced blocks alternate, so none merge.
            if (i % 2 == 0) {
                std::string part(1, static_cast<char>('a' + i));
                resp.append_output_body(part);
                expected += part;
            } else {
                resp.append_output_body_nocopy(ref, 1);
                expected += ref;
            }
        }
        HttpResponse moved(std::move(resp));
        HttpResponse assigned;
        // The target already owns a block, which the assignment has to drop; otherwise "old" would
        // appear in the merged body below.
        assigned.append_output_body("old");
        assigned = std::move(moved);
        EXPECT_EQ(moved.get_output_body_size(), 0u);

        const void *bufs[8];
        size_t sizes[8];
        // The block count has to survive as well as the bytes, so the move may not join
        // neighbouring blocks.
        EXPECT_EQ(assigned.get_output_body_blocks(bufs, sizes, 8), static_cast<size_t>(blocks));
        char merged[16];
        ASSERT_EQ(assigned.get_output_body_merged(merged, sizeof merged), expected.size());
        EXPECT_EQ(std::string(merged, expected.size()), expected);
        // Appending after the move shows that the block list arrived in a state that can still
        // grow, not just be read.
        assigned.append_output_body("z");
        ASSERT_EQ(assigned.get_output_body_merged(merged, sizeof merged), expected.size() + 1);
        EXPECT_EQ(std::string(merged, expected.size() + 1), expected + "z");
    }
}

TEST(HttpMessage, OutputBodyBlocks)
{
    HttpResponse resp;
    static const char ref[] = "REF";
    resp.append_output_body("ab", 2);
    resp.append_output_body("cd", 2);
    resp.append_output_body_nocopy(ref, 3);
    resp.append_output_body("ef");
    // A null pointer is refused when a length says there are bytes to read, but accepted with
    // length zero, where nothing is read. None of these three calls changes the size: 4 + 3 + 2 =
    // 9.
    EXPECT_FALSE(resp.append_output_body(nullptr, 1));
    EXPECT_FALSE(resp.append_output_body_nocopy(nullptr, 1));
    EXPECT_TRUE(resp.append_output_body(nullptr, 0));
    EXPECT_EQ(resp.get_output_body_size(), 9u);

    const void *bufs[4];
    size_t sizes[4];
    // "ab" and "cd" merge because both are copies. "ef" cannot join them, as the reference lies
    // between, and it gets a block of its own.
    ASSERT_EQ(resp.get_output_body_blocks(bufs, sizes, 4), 3u);
    EXPECT_EQ(std::string(static_cast<const char *>(bufs[0]), sizes[0]), "abcd");
    EXPECT_EQ(bufs[1], ref);
    EXPECT_EQ(std::string(static_cast<const char *>(bufs[2]), sizes[2]), "ef");
    // With room for one entry the result is 1, the number of entries filled, not the 3 blocks that
    // exist.
    EXPECT_EQ(resp.get_output_body_blocks(bufs, sizes, 1), 1u);

    char merged[16];
    EXPECT_EQ(resp.get_output_body_merged(merged, sizeof merged), 9u);
    EXPECT_EQ(std::string(merged, 9), "abcdREFef");
    errno = 0;
    // The body has 9 bytes and the buffer is said to hold 8, so the call fails instead of giving
    // back a shortened body.
    EXPECT_EQ(resp.get_output_body_merged(merged, 8), (size_t)-1);
    EXPECT_EQ(errno, ENOSPC);

    resp.clear_output_body();
    EXPECT_EQ(resp.get_output_body_size(), 0u);
    EXPECT_EQ(resp.get_output_body_blocks(bufs, sizes, 4), 0u);
}

TEST(HttpMessage, MoveKeepsParsedBodyPointers)
{
    // Short bodies too: a small-string buffer would move its bytes.
    const std::string bodies[] = {"", "abc", std::string(100, 'x'), std::string(70000, 'y')};
    for (const std::string& b : bodies) {
        SCOPED_TRACE(b.size());
        HttpResponse first;
        ASSERT_EQ(feed_all(&first, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(b.size()) + "\r\nX-H: v\r\n\r\n" + b)
                      .ret,
                  1);
        const void *body;
        size_t size;
        ASSERT_TRUE(first.get_parsed_body(&body, &size));
        // Makes the output refer to the parsed bytes inside the same message. If a move placed
        // those bytes elsewhere, this reference would point to memory the new owner does not hold.
        ASSERT_TRUE(first.append_output_body_nocopy(body, size));
        protocol::HttpHeaderCursor cursor(&first);
        HttpMessageHeader h = {"X-H", 3, nullptr, 0};
        ASSERT_TRUE(cursor.find(&h));

        HttpResponse second(std::move(first));
        HttpResponse third;
        third.add_header_pair("Old", "gone");
        third.append_output_body("old body");
        // Covers both ways of moving: construction above and assignment here, onto a message with
        // a header line and a body that must both vanish.
        third = std::move(second);

        const void *moved_body;
        size_t moved_size;
        ASSERT_TRUE(third.get_parsed_body(&moved_body, &moved_size));
        // Comparing addresses is the point. Equal contents alone would also pass if the body had
        // been copied to a new place.
        EXPECT_EQ(moved_body, body);
        EXPECT_EQ(moved_size, b.size());
        EXPECT_EQ(std::string(static_cast<const char *>(moved_body), moved_size), b);
        std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                           "\r\nX-H: v\r\n\r\n" + b;
        EXPECT_EQ(encoded(&third), want);
        EXPECT_EQ(third.get_output_body_size(), b.size());

        // The sources are valid empty messages.
        const void *none;
        EXPECT_FALSE(first.get_parsed_body(&none, &moved_size));
        EXPECT_FALSE(second.get_parsed_body(&none, &moved_size));
        EXPECT_EQ(second.get_status_code(), nullptr);
        EXPECT_EQ(second.get_output_body_size(), 0u);
        EXPECT_TRUE(headers_of(second).empty());
    }
}

TEST(HttpMessage, MoveTransfersEverything)
{
    HttpRequest req;
    req.set_size_limit(12345);
    ASSERT_EQ(feed_all(&req,
                       "GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
                       "Expect: 100-continue\r\n\r\n")
                  .ret,
              1);
    for (int i = 0; i < 20; i++) // past the inline line storage
        req.add_header_pair("X-" + std::to_string(i), std::to_string(i));
    req.append_output_body("out");
    Snapshot before = snapshot(req, FeedResult{1, 0, 0});
    std::string wire = encoded(&req);

    HttpRequest moved(std::move(req));
    EXPECT_TRUE(snapshot(moved, FeedResult{1, 0, 0}) == before);
    EXPECT_EQ(moved.get_size_limit(), 12345u);
    EXPECT_EQ(encoded(&moved), wire);
    EXPECT_TRUE(moved.is_keep_alive());
    EXPECT_TRUE(moved.has_keep_alive_header());
}

namespace
{

// The first Host and Content-Type values found by a search of the lines,
// "-" for none, beside what the message answers without one.
std::string first_by_search(const protocol::HttpMessage& m, const char *name)
{
    // headers_of gives the lines in stored order, so the first match by name, in any letter case,
    // is the one the message should remember.
    for (const auto& line : headers_of(m))
        if (strcasecmp(line.first.c_str(), name) == 0)
            return line.second;
    return "-";
}

// Asks the message for its remembered line and turns a false result into "-", the same mark that
// the search uses.
std::string first_known(const protocol::HttpMessage& m, protocol::HttpMessage::KnownHeader which)
{
    HttpMessageHeader h;
    if (!m.get_first_header(which, &h))
        return "-";
    return std::string(static_cast<const char *>(h.value), h.value_len);
}

// Checks both routes against one expectation. A remembered position that goes stale after an erase
// makes the two differ.
void expect_first_lines(const protocol::HttpMessage& m, const char *host, const char *type)
{
    EXPECT_EQ(first_known(m, protocol::HttpMessage::KNOWN_HOST), host);
    EXPECT_EQ(first_known(m, protocol::HttpMessage::KNOWN_CONTENT_TYPE), type);
    EXPECT_EQ(first_by_search(m, "Host"), host);
    EXPECT_EQ(first_by_search(m, "Content-Type"), type);
}

} // namespace

TEST(HttpMessage, FirstHostAndContentTypeFollowEveryChange)
{
    HttpRequest req;
    expect_first_lines(req, "-", "-");
    // More lines than the message keeps inline; a request arrives with one
    // Host line, the second is added.
    ASSERT_EQ(feed_all(&req, "POST / HTTP/1.1\r\nX: a\r\nhost: h1\r\nA: 1\r\nB: 2\r\n"
                             "Content-type: t1\r\nC: 3\r\nD: 4\r\n"
                             "content-type: t2\r\nContent-Length: 0\r\n\r\n")
                  .ret,
              1);
    ASSERT_TRUE(req.add_header_pair("HOST", "H1"));
    expect_first_lines(req, "h1", "t1");

    // Erases the first line of that name.
    auto erase = [&req](const char *name) {
        return protocol::HttpHeaderCursor(&req).find_and_erase(name);
    };
    ASSERT_TRUE(erase("X")); // before both: they move up
    expect_first_lines(req, "h1", "t1");
    ASSERT_TRUE(erase("Host")); // the next Host takes over
    expect_first_lines(req, "H1", "t1");
    ASSERT_TRUE(req.add_header_pair("Host", "h3"));
    ASSERT_TRUE(req.set_header_pair("CONTENT-TYPE", "t9"));
    expect_first_lines(req, "H1", "t9");
    ASSERT_TRUE(erase("D")); // between the lines
    ASSERT_TRUE(erase("Content-Type"));
    expect_first_lines(req, "H1", "t2");
    while (erase("host"))
        ;
    expect_first_lines(req, "-", "t2");
    ASSERT_TRUE(req.add_header_pair("hOsT", "h4"));
    expect_first_lines(req, "h4", "t2");

    HttpRequest moved(std::move(req));
    expect_first_lines(moved, "h4", "t2");
    expect_first_lines(req, "-", "-");
}

TEST(HttpMessage, FirstContentTypeOfAnInterimResponseIsForgotten)
{
    HttpResponse resp;
    // One feed holds both responses and the parse completes with the second. That one has no
    // Content-Type, so a remembered line could only come from the interim response.
    ASSERT_EQ(feed_all(&resp, "HTTP/1.1 100 Continue\r\nContent-Type: interim\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                  .ret,
              1);
    expect_first_lines(resp, "-", "-");
}

TEST(HttpMessage, ParsedHeaderKindIsTheKindOfItsName)
{
    // At parse time the kind comes from the field Beast has looked up; it
    // must be what comparing the name gives, in any letter case.
    using boost::beast::http::field;
    // Starts at 1 because 0 is field::unknown, which has no header name to compare and is checked
    // after the loop.
    for (unsigned i = 1; i <= static_cast<unsigned>(field::xref); i++) {
        field f = static_cast<field>(i);
        std::string name(boost::beast::http::to_string(f));
        std::string upper = name, lower = name;
        // The cast to unsigned char is needed because toupper and tolower are undefined for
        // negative values other than EOF.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (const std::string& n : {name, upper, lower}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(boost::beast::http::string_to_field(n), f);
            EXPECT_EQ(protocol::header_kind_of(f),
                      protocol::http_text::header_kind(n.data(), n.size()));
        }
    }
    EXPECT_EQ(protocol::header_kind_of(field::unknown), protocol::http_text::HEADER_OTHER);
    // X-Host ends in a known name but is a different one, so the comparison has to cover the whole
    // name.
    EXPECT_EQ(protocol::http_text::header_kind("X-Host", 6), protocol::http_text::HEADER_OTHER);
}
