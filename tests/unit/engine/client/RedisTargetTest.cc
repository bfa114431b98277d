#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/detail/RedisCommand.h"
#include "client/detail/RedisTarget.h"
#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

using client_detail::RedisCommand;
using client_detail::RedisTarget;

namespace
{

using Commands = std::vector<std::vector<std::string>>;

int assign(RedisTarget& t, const std::string& url)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return t.assign(uri);
}

} // namespace

TEST(RedisTargetTest, UrlsGiveAddressCredentialsAndDatabase)
{
    struct Case
    {
        const char *url;
        bool tls;
        const char *host;
        unsigned short port;
        const char *user;
        const char *password;
        int db;
        Commands login;
    };
    const Case cases[] = {
        {"redis://h", false, "h", 6379, "", "", 0, {}},
        {"REDIS://h:7000/", false, "h", 7000, "", "", 0, {}},
        {"rediss://h/3", true, "h", 6379, "", "", 3, {{"SELECT", "3"}}},
        {"redis://:p%40ss@h/0", false, "h", 6379, "", "p@ss", 0, {{"AUTH", "p@ss"}}},
        {"redis://al+ice:s%3Ac@[::1]:6380/12?x=1#f",
         false,
         "::1",
         6380,
         "al ice",
         "s:c",
         12,
         {{"AUTH", "al ice", "s:c"}, {"SELECT", "12"}}},
        // Without a ':' the userinfo is the user alone: no AUTH.
        {"redis://secret@h", false, "h", 6379, "secret", "", 0, {}},
        {"redis://u:@h", false, "h", 6379, "u", "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RedisTarget t;
        ASSERT_EQ(assign(t, c.url), 0);
        EXPECT_EQ(t.tls, c.tls);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.user, c.user);
        EXPECT_EQ(t.password, c.password);
        EXPECT_EQ(t.db, c.db);
        EXPECT_EQ(t.login_commands(), c.login);
        EXPECT_EQ(t.pool_key().find("://"), std::string(c.tls ? "rediss" : "redis").size());
    }
}

TEST(RedisTargetTest, BadUrlsGiveTheirErrorCodes)
{
    struct Case
    {
        const char *url;
        int error;
    };
    const Case cases[] = {
        {"no scheme here", WFT_ERR_URI_PARSE_FAILED},
        {"redis:///0", WFT_ERR_URI_PARSE_FAILED},
        {"redis://h/db1", WFT_ERR_URI_PARSE_FAILED},
        {"redis://h/1/2", WFT_ERR_URI_PARSE_FAILED},
        {"redis://h/1234567890", WFT_ERR_URI_PARSE_FAILED},
        {"http://h", WFT_ERR_URI_SCHEME_INVALID},
        {"redis://h:0", WFT_ERR_URI_PORT_INVALID},
        {"redis://h:65536", WFT_ERR_URI_PORT_INVALID},
        {"redis://h:00000000000000006379x", WFT_ERR_URI_PARSE_FAILED},
        {"redis://h:000000000000065536", WFT_ERR_URI_PORT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RedisTarget t;
        EXPECT_EQ(assign(t, c.url), c.error);
    }
}

TEST(RedisTargetTest, PoolKeysSeparateEverythingALoginDependsOn)
{
    const char *urls[] = {
        "redis://h",    "rediss://h",    "redis://h:6380", "redis://h/1",
        "redis://:a@h", "redis://:b@h",  "redis://u:a@h",  "redis://u@h",
        "redis://u:@h", "redis://:1@h/", "redis://other",
    };
    std::vector<std::string> keys;
    for (const char *url : urls) {
        RedisTarget t;
        ASSERT_EQ(assign(t, url), 0) << url;
        keys.push_back(t.pool_key());
    }
    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t j = i + 1; j < keys.size(); j++) {
            // "redis://u@h" and "redis://u:@h" log in alike.
            if (std::string(urls[i]) == "redis://u@h" && std::string(urls[j]) == "redis://u:@h")
                EXPECT_EQ(keys[i], keys[j]);
            else
                EXPECT_NE(keys[i], keys[j]) << urls[i] << " " << urls[j];
        }
    }
    RedisTarget a, b;
    ASSERT_EQ(assign(a, "redis://H"), 0);
    ASSERT_EQ(assign(b, "redis://h"), 0);
    EXPECT_EQ(a.pool_key(), b.pool_key());
}

TEST(RedisTargetTest, RedirectsNameTheNodeByItsLastColon)
{
    struct Case
    {
        const char *node;
        bool ok;
        const char *host;
        unsigned short port;
    };
    const Case cases[] = {
        {"127.0.0.1:7001", true, "127.0.0.1", 7001},
        {"::1:7002", true, "::1", 7002},
        {"[::1]:7003", true, "::1", 7003},
        {"node-b:7004", true, "node-b", 7004},
        {"7005", false, "h", 6379},
        {":7006", false, "h", 6379},
        {"h:x", false, "h", 6379},
        {"h:70000", false, "h", 6379},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        RedisTarget t;
        ASSERT_EQ(assign(t, "redis://:pw@h/2"), 0);
        EXPECT_EQ(t.move_to(c.node), c.ok);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.password, "pw");
        EXPECT_EQ(t.db, 2);
    }
}

TEST(RedisCommandTest, CommandKinds)
{
    using Argv = std::vector<std::string>;
    for (const char *name : {"AUTH", "auth", "Select", "RESET", "asking"})
        EXPECT_TRUE(RedisCommand::is_disallowed(name)) << name;
    for (const char *name : {"GET", "SELECTX", "AUTHS", ""})
        EXPECT_FALSE(RedisCommand::is_disallowed(name)) << name;

    struct Case
    {
        Argv argv;
        bool repeatable;
        bool changes;
        long long block_ms;
        bool shares;
    };
    const Case cases[] = {
        {{"get", "k"}, true, false, -2, true},
        {{"SET", "k", "v"}, true, false, -2, true},
        {{"SET", "k", "v", "EX", "10"}, true, false, -2, true},
        {{"SET", "k", "v", "nx"}, false, false, -2, true},
        {{"SET", "k", "v", "GET"}, false, false, -2, true},
        {{"INCR", "k"}, false, false, -2, true},
        {{"DEL", "k"}, false, false, -2, true},
        {{"MULTI"}, false, true, -2, false},
        {{"subscribe", "c"}, false, true, -2, false},
        {{"CLIENT", "LIST"}, false, false, -2, false},
        {{"CLIENT", "setname", "x"}, false, true, -2, false},
        {{"HELLO", "3"}, false, true, -2, false},
        {{"BLPOP", "a", "b", "1.5"}, false, false, 1500, false},
        {{"BRPOP", "a", "0"}, false, false, -1, false},
        {{"BLMOVE", "a", "b", "LEFT", "RIGHT", "2"}, false, false, 2000, false},
        {{"BZMPOP", "3", "1", "z", "MIN"}, false, false, 3000, false},
        {{"XREAD", "COUNT", "1", "BLOCK", "250", "STREAMS", "s", "$"}, false, false, 250, false},
        {{"XREAD", "STREAMS", "BLOCK", "0"}, false, false, -2, true},
        {{"WAIT", "1", "0"}, false, false, -1, false},
        {{"BLPOP", "a", "soon"}, false, false, -2, true},
        {{"exec"}, false, false, -2, false},
        {{"UNWATCH"}, false, false, -2, false},
        {{"auth", "pw"}, false, false, -2, false},
        {{}, false, false, -2, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.argv)
            shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(RedisCommand::is_repeatable(c.argv), c.repeatable);
        EXPECT_EQ(RedisCommand::changes_connection(c.argv), c.changes);
        EXPECT_EQ(RedisCommand::block_ms(c.argv), c.block_ms);
        EXPECT_EQ(RedisCommand::may_share(c.argv), c.shares);
    }
}
