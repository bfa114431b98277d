#pragma once

#include <string>
#include <vector>

class ParsedURI;

namespace client_detail
{

// Where a Redis client task goes and how it logs in, from its URL
// redis[s]://[[user]:password@]host[:port][/dbnum]. Plain data, built and
// read on the task's thread.
class RedisTarget
{
public:
    bool tls = false;        // rediss://
    std::string scheme;      // folded to lower case
    std::string host;        // without IPv6 brackets, as spelled
    unsigned short port = 0; // explicit or 6379
    // URL-decoded ('+' is a blank). Userinfo with a ':' is user (may be
    // empty) and password; without one it is all user.
    std::string user;
    std::string password;
    int db = 0; // the path's number, 0 without one

    // Fills this from uri. Returns 0, or a WFT_ERR_URI_* code: 1001 when
    // uri did not parse, names no host, or has a path other than "/" and
    // "/N" (N decimal digits, at most 9), 1002 for a scheme other than
    // redis and rediss (any case), 1003 for a port outside 1 to 65535.
    // Query and fragment are ignored.
    int assign(const ParsedURI& uri);

    // Moves the target to a cluster node named "host:port" (as a MOVED or
    // ASK reply names it; the last ':' ends the host, brackets allowed);
    // false if node is not of that form.
    bool move_to(const std::string& node);

    // The commands a new connection runs before the task's own, in order:
    // AUTH [user] password when the password is not empty (an empty user is
    // left out), SELECT db when db > 0. Each is command name first.
    std::vector<std::vector<std::string>> login_commands() const;

    // Connections to one target are shared only by tasks that would log
    // in alike: scheme, host (folded), port, user, password and db. The
    // key holds the password as it is, so it is never printed.
    std::string pool_key() const;
};

} // namespace client_detail
