#pragma once

#include <string>

class ParsedURI;

namespace client_detail
{

// Where a MySQL client task connects and how it logs in, from its URL
//   mysql://[user[:password]@]host[:port][/dbname]
//       [?character_set=NAME&character_set_results=NAME]
// or mysqls:// for TLS (the scheme in any case). User, password and
// database are URL-decoded ('+' is a blank) and may be empty; the port
// defaults to 3306. Other query parameters are ignored. Plain data.
class MySQLTarget
{
public:
    bool tls = false;
    std::string host; // without IPv6 brackets
    unsigned short port = 3306;
    std::string user;
    std::string password;
    std::string db;
    // The login character set: a MySQL name (folded to lower case) and its
    // default collation's id; utf8 (33) when the URL names none.
    std::string charset = "utf8";
    int charset_id = 33;
    // Sent as "SET NAMES <name>" after the login; empty: nothing sent.
    std::string charset_results;

    // Fills this from uri. Returns 0, or a WFT_ERR_* code: 1001 when uri
    // did not parse or names no host, 1002 for a scheme other than mysql
    // or mysqls, 1003 for a port outside 1 to 65535, 4003 for a
    // character_set the table below does not know, or a
    // character_set_results that is no charset name.
    int assign(const ParsedURI& uri);

    // The connections of one pool share all of these: TLS, host (folded),
    // port, user, password, database and both character sets. Holds the
    // password: never print it.
    std::string pool_key() const;

    // The id of a MySQL character set name (any case), or 0.
    static int charset_id_of(const std::string& name);
};

} // namespace client_detail
