#include <errno.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workflow/RedisMessage.h"

using protocol::RedisRequest;
using protocol::RedisResponse;
using protocol::RedisValue;

namespace
{

using namespace std::string_literals;

// Feeds wire to msg in pieces of at most step bytes, as a connection would:
// the result of the last append, and the bytes it took in all.
int feed(protocol::RedisMessage& msg, const std::string& wire, size_t step, size_t *taken)
{
    *taken = 0;
    int ret = 0;
    for (size_t pos = 0; pos < wire.size() && ret == 0;) {
        size_t size = std::min(step, wire.size() - pos);
        size_t offered = size;
        errno = 0;
        ret = msg.append(wire.data() + pos, &size);
        EXPECT_LE(size, offered);
        *taken += size;
        pos += size;
    }
    return ret;
}

// depth arrays of one element each around an integer.
std::string nested(int depth)
{
    std::string wire;
    for (int i = 0; i < depth; i++)
        wire += "*1\r\n";
    return wire + ":1\r\n";
}

std::string encoded(RedisRequest& req)
{
    struct iovec v[4];
    int n = req.encode(v, 4);
    std::string out;
    for (int i = 0; i < n; i++)
        out.append(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
    return out;
}

} // namespace

TEST(RedisResponseTest, RepliesOfEveryTypeParseWholeOrByteByByteAndLeaveWhatFollows)
{
    struct Case
    {
        std::string wire;
        int type;
        std::string shown; // debug_string
    };
    const Case cases[] = {
        {"+OK\r\n", REDIS_REPLY_TYPE_STATUS, "OK"},
        {"-WRONGTYPE Operation against a key\r\n", REDIS_REPLY_TYPE_ERROR,
         "(error) WRONGTYPE Operation against a key"},
        {":-42\r\n", REDIS_REPLY_TYPE_INTEGER, "(integer) -42"},
        {"$5\r\nhello\r\n", REDIS_REPLY_TYPE_STRING, "\"hello\""},
        {"$4\r\na\0\r\n\r\n"s, REDIS_REPLY_TYPE_STRING, "\"a\\x00\\x0d\\x0a\""},
        {"$0\r\n\r\n", REDIS_REPLY_TYPE_STRING, "\"\""},
        {"$-1\r\n", REDIS_REPLY_TYPE_NIL, "(nil)"},
        {"*-1\r\n", REDIS_REPLY_TYPE_NIL, "(nil)"},
        {"*0\r\n", REDIS_REPLY_TYPE_ARRAY, "[]"},
        {"*3\r\n$1\r\na\r\n$-1\r\n*2\r\n:1\r\n+x\r\n", REDIS_REPLY_TYPE_ARRAY,
         "[\"a\", (nil), [(integer) 1, x]]"},
    };
    for (const Case& c : cases) {
        for (size_t step : {c.wire.size() + 6, size_t(1)}) {
            SCOPED_TRACE(c.shown + " in pieces of " + std::to_string(step));
            RedisResponse resp;
            size_t taken;
            ASSERT_EQ(feed(resp, c.wire + "+NEXT\r\n", step, &taken), 1);
            EXPECT_EQ(taken, c.wire.size());
            RedisValue v;
            resp.get_result(v);
            EXPECT_EQ(v.get_type(), c.type);
            EXPECT_EQ(v.debug_string(), c.shown);
            // Encoding gives the same value back.
            RedisResponse again;
            ASSERT_EQ(feed(again, v.encode(), 1024, &taken), 1);
            EXPECT_EQ(again.result_ptr()->debug_string(), c.shown);
        }
    }
}

TEST(RedisResponseTest, AccessorsFollowTheType)
{
    RedisResponse resp;
    size_t taken;
    ASSERT_EQ(feed(resp, "*4\r\n+OK\r\n$2\r\nab\r\n-ERR no\r\n:7\r\n", 64, &taken), 1);
    RedisValue v;
    resp.get_result(v);
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.arr_size(), 4u);
    EXPECT_TRUE(v[0].is_ok() && v[0].is_string());
    EXPECT_EQ(v[0].string_value(), "OK");
    EXPECT_TRUE(v[1].is_string() && !v[1].is_ok());
    EXPECT_EQ(v[1].string_value(), "ab");
    EXPECT_TRUE(v[2].is_error() && !v[2].is_string());
    EXPECT_EQ(v[2].string_value(), "ERR no");
    EXPECT_TRUE(v[3].is_int());
    EXPECT_EQ(v[3].int_value(), 7);
    EXPECT_EQ(v[3].string_value(), "");
    EXPECT_EQ(v.string_value(), "");
    EXPECT_EQ(v[1].int_value(), 0);

    // Nothing parsed: nil.
    RedisResponse none;
    none.get_result(v);
    EXPECT_TRUE(v.is_nil());
    EXPECT_FALSE(v.is_string() || v.is_error());
}

TEST(RedisResponseTest, MalformedOrOversizedRepliesFail)
{
    struct Case
    {
        const char *what;
        std::string wire;
        size_t limit;
        int error;
    };
    const Case cases[] = {
        {"unknown type byte", "?x\r\n", size_t(-1), EBADMSG},
        {"bad length", "$x\r\n", size_t(-1), EBADMSG},
        {"nested too deep", nested(9), size_t(-1), EBADMSG},
        {"a bulk string past the limit", "$100\r\n" + std::string(100, 'x') + "\r\n", 50, EMSGSIZE},
        {"a huge claimed array past the limit", "*2000000000\r\n" + std::string(64, ':'), 32,
         EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RedisResponse resp;
        resp.set_size_limit(c.limit);
        size_t taken;
        EXPECT_EQ(feed(resp, c.wire, 7, &taken), -1);
        EXPECT_EQ(errno, c.error);
    }
}

TEST(RedisRequestTest, CommandsAreEncodedAsArraysOfBulkStringsAndReadBack)
{
    RedisRequest req;
    std::string command;
    std::vector<std::string> params;
    EXPECT_FALSE(req.get_command(command));
    EXPECT_FALSE(req.get_params(params));
    struct iovec v[1];
    errno = 0;
    EXPECT_EQ(req.encode(v, 1), -1);
    EXPECT_EQ(errno, EBADMSG);

    std::string binary = "a\0\r\nb"s;
    req.set_request("SET", {"key", binary, ""});
    EXPECT_EQ(encoded(req), "*4\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\n"s + binary + "\r\n$0\r\n\r\n");
    ASSERT_TRUE(req.get_command(command));
    ASSERT_TRUE(req.get_params(params));
    EXPECT_EQ(command, "SET");
    EXPECT_EQ(params, (std::vector<std::string>{"key", binary, ""}));

    req.set_request("PING", {});
    EXPECT_EQ(encoded(req), "*1\r\n$4\r\nPING\r\n");
    ASSERT_TRUE(req.get_params(params));
    EXPECT_TRUE(params.empty());

    // What a server receives reads back the same; anything but an array of
    // bulk strings holds no command.
    RedisRequest received;
    size_t taken;
    ASSERT_EQ(feed(received, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", 3, &taken), 1);
    ASSERT_TRUE(received.get_command(command));
    EXPECT_EQ(command, "GET");
    RedisRequest inline_form;
    ASSERT_EQ(feed(inline_form, "*2\r\n$3\r\nGET\r\n:1\r\n", 64, &taken), 1);
    EXPECT_FALSE(inline_form.get_command(command));
}
