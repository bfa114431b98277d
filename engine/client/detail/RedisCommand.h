#pragma once

#include <string>
#include <vector>

namespace client_detail
{

// What the Redis client must know about a command before it sends it,
// from its name (any case) and arguments. Pure functions.
class RedisCommand
{
public:
    // AUTH, SELECT, RESET and ASKING: the client runs them itself on each
    // new connection (or for a cluster redirect); a task may not send them.
    static bool is_disallowed(const std::string& name);

    // Sending the command a second time changes nothing and answers the
    // same: read-only commands and plain overwrites (SET without NX, XX or
    // GET; MSET, SETEX, PSETEX, HMSET). Such a command may be sent again on
    // a new connection when the old one died before any reply byte came.
    static bool is_repeatable(const std::vector<std::string>& argv);

    // The command leaves its connection in a state the next command must
    // not inherit (a transaction, a subscription, a monitor, a protocol
    // switch, a renamed or silenced client, a cluster read mode), or ends
    // it: the connection is closed after it, and never shared.
    static bool changes_connection(const std::vector<std::string>& argv);

    // The command may travel on a connection together with other tasks'
    // commands (pipelined, replies matched in order): it neither changes
    // the connection's state nor blocks, nor depends on a state another
    // command left (EXEC, DISCARD, UNWATCH, UNSUBSCRIBE ...); no CLIENT
    // subcommand does.
    static bool may_share(const std::vector<std::string>& argv);

    // How long the server may hold the reply back on purpose (BLPOP and
    // the other blocking pops, XREAD/XREADGROUP with BLOCK, WAIT,
    // WAITAOF): the time in ms, -1 for as long as it takes (a zero
    // timeout), -2 for a command that does not block.
    static long long block_ms(const std::vector<std::string>& argv);
};

} // namespace client_detail
