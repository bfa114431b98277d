#include "client/detail/RedisCommand.h"

#include <math.h>
#include <stdlib.h>
#include <strings.h>

#include <initializer_list>

namespace client_detail
{

namespace
{

bool is(const std::string& word, const char *name)
{
    return strcasecmp(word.c_str(), name) == 0;
}

bool is_one_of(const std::string& word, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (is(word, name))
            return true;
    }
    return false;
}

// A timeout argument in seconds (a decimal, as Redis reads it) in ms: -1
// for 0 (wait forever), -3 for text that is no number (the server refuses
// the command at once).
long long seconds_arg(const std::string& text)
{
    char *end = nullptr;
    double s = strtod(text.c_str(), &end);
    if (text.empty() || *end || !isfinite(s) || s < 0)
        return -3;
    if (s == 0)
        return -1;
    return (long long)ceil(s * 1000);
}

long long ms_arg(const std::string& text)
{
    char *end = nullptr;
    long long ms = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || ms < 0)
        return -3;
    return ms == 0 ? -1 : ms;
}

} // namespace

bool RedisCommand::is_disallowed(const std::string& name)
{
    return is_one_of(name, {"AUTH", "SELECT", "RESET", "ASKING"});
}

bool RedisCommand::is_repeatable(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    const std::string& name = argv[0];
    if (is(name, "SET")) {
        for (size_t i = 3; i < argv.size(); i++) {
            if (is_one_of(argv[i], {"NX", "XX", "GET"}))
                return false;
        }
        return true;
    }
    return is_one_of(name, {"GET",       "MGET",          "GETRANGE",  "STRLEN",     "EXISTS",
                            "TYPE",      "TTL",           "PTTL",      "EXPIRETIME", "PEXPIRETIME",
                            "HGET",      "HMGET",         "HGETALL",   "HKEYS",      "HVALS",
                            "HLEN",      "HEXISTS",       "HSTRLEN",   "LRANGE",     "LLEN",
                            "LINDEX",    "LPOS",          "SMEMBERS",  "SISMEMBER",  "SMISMEMBER",
                            "SCARD",     "SRANDMEMBER",   "SINTER",    "SUNION",     "SDIFF",
                            "ZRANGE",    "ZRANGEBYSCORE", "ZREVRANGE", "ZSCORE",     "ZMSCORE",
                            "ZCARD",     "ZRANK",         "ZREVRANK",  "ZCOUNT",     "XRANGE",
                            "XREVRANGE", "XLEN",          "KEYS",      "SCAN",       "HSCAN",
                            "SSCAN",     "ZSCAN",         "DBSIZE",    "PING",       "ECHO",
                            "TIME",      "INFO",          "BITCOUNT",  "GETBIT",     "PFCOUNT",
                            "DUMP",      "OBJECT",        "MSET",      "SETEX",      "PSETEX",
                            "HMSET"});
}

bool RedisCommand::changes_connection(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    const std::string& name = argv[0];
    if (is(name, "CLIENT"))
        return argv.size() < 2 || is_one_of(argv[1], {"REPLY", "SETNAME", "TRACKING", "CACHING",
                                                      "NO-EVICT", "NO-TOUCH", "SETINFO"});
    return is_one_of(name, {"MULTI", "WATCH", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR",
                            "HELLO", "QUIT", "READONLY", "READWRITE", "SYNC", "PSYNC", "REPLCONF"});
}

bool RedisCommand::may_share(const std::vector<std::string>& argv)
{
    if (argv.empty() || changes_connection(argv) || block_ms(argv) != -2 || is_disallowed(argv[0]))
        return false;
    return !is_one_of(argv[0], {"CLIENT", "EXEC", "DISCARD", "UNWATCH", "UNSUBSCRIBE",
                                "PUNSUBSCRIBE", "SUNSUBSCRIBE", "SHUTDOWN", "DEBUG"});
}

long long RedisCommand::block_ms(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -2;
    const std::string& name = argv[0];
    long long ms = -2;
    if (is_one_of(name, {"BLPOP", "BRPOP", "BRPOPLPUSH", "BLMOVE", "BZPOPMIN", "BZPOPMAX"})) {
        if (argv.size() >= 3)
            ms = seconds_arg(argv.back());
    } else if (is_one_of(name, {"BLMPOP", "BZMPOP"})) {
        if (argv.size() >= 2)
            ms = seconds_arg(argv[1]);
    } else if (is_one_of(name, {"XREAD", "XREADGROUP"})) {
        for (size_t i = 1; i + 1 < argv.size(); i++) {
            if (is(argv[i], "STREAMS"))
                break;
            if (is(argv[i], "BLOCK")) {
                ms = ms_arg(argv[i + 1]);
                break;
            }
        }
    } else if (is(name, "WAIT") || is(name, "WAITAOF")) {
        if (argv.size() >= 3)
            ms = ms_arg(argv.back());
    }
    return ms == -3 ? -2 : ms;
}

} // namespace client_detail
