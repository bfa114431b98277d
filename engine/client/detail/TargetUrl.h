#pragma once

#include <string>

class ParsedURI;

namespace client_detail
{

// s with ASCII capitals made small (a host name, for a pool key).
std::string lower(const std::string& s);

// A port as a URL or a node address writes it: 1 to 65535 in decimal digits
// (leading zeros allowed; a long run does not wrap around), else 0.
unsigned short parse_port(const char *text);

// What every target reads alike from its URL: a parsed URI with a host,
// whose scheme is plain (tls false) or secure (tls true), either in any
// case, and the port when it names one (else port keeps its value).
// Returns 0, or WFT_ERR_URI_PARSE_FAILED, _SCHEME_INVALID, _PORT_INVALID.
int parse_target_url(const ParsedURI& uri, const char *plain, const char *secure, bool& tls,
                     std::string& host, unsigned short& port);

} // namespace client_detail
