#pragma once

#include <string>

class ParsedURI;

namespace client_detail
{

// Where one attempt of an HTTP client task goes, derived from a parsed URL:
// the connection's address parts, and the pieces the request is pre-filled
// with. Plain data; built and read on the task's own thread.
class HttpTarget
{
public:
    bool https = false;
    std::string scheme;      // as spelled in the URL
    std::string host;        // without IPv6 brackets, as spelled
    unsigned short port = 0; // explicit or the scheme's default
    // Host header value: host (bracketed when it holds ':') plus ":port" when
    // the URL names a port other than 80 and 443.
    std::string host_header;
    // Path (or "/") plus "?query" when the query is non-empty; no fragment.
    std::string request_uri;
    // "Basic " + base64 of the URL-decoded userinfo; empty without userinfo.
    std::string authorization;

    // Fills this from uri. Returns 0, or a WFT_ERR_URI_* code: 1001 when uri
    // did not parse or names no host, 1002 for a scheme other than http or
    // https (any case), or a case mix of those without a default port,
    // 1003 for a port outside 1 to 65535.
    int assign(const ParsedURI& uri);

    // Key under which idle connections to this target are kept: scheme
    // (folded), host (folded) and port.
    std::string pool_key() const;

    // The URL a redirect's Location leads to from this target: "//host/x"
    // takes this scheme, "/x" this scheme, host and port, a reference
    // without a scheme is resolved against this request URI (RFC 3986
    // merge), anything else is taken as an absolute URL.
    std::string resolve(const std::string& location) const;

    // Whether other names the same host as this (case-insensitive), the test
    // for keeping an Authorization header across a redirect.
    bool same_host(const HttpTarget& other) const;

    // Default port of a scheme spelling: 80 for http, Http, HTTP; 443 for
    // https, Https, HTTPs, HTTPS; 0 for every other spelling.
    static unsigned short default_port(const std::string& scheme);
};

} // namespace client_detail
