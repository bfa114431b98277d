#pragma once

#include <string>
#include <vector>

#include "util/StringPiece.h"

namespace morvel
{

class HttpResp;

// A CORS policy, as the Fetch standard's CORS protocol reads it: which
// origins may read the replies of the routes it covers, with which methods
// and request headers, which reply headers their scripts may see, whether
// credentials (cookies, HTTP authentication) go along, and how long a
// browser may keep the answer to a preflight.
//
// Set on a server (HttpServer::set_cors), it covers the server's routes and
// the replies to paths that no route takes; set on a blueprint
// (BluePrint::set_cors), it covers the routes mounted from that blueprint
// instead. For the routes it covers, the server
// - answers a preflight (OPTIONS with Origin and
//   Access-Control-Request-Method) itself, whatever methods the route has
//   (answer_preflight): no handler and no aspect runs;
// - adds the reply headers of add_reply_headers to every other reply, the
//   error replies, 500s and push streams among them.
// Any other OPTIONS request is routed as without a policy.
//
// A value: configure it, then hand it to the server or blueprint, which
// keeps a copy. The configuration calls return the policy. A value that is
// not what the call takes is left out, with a message on standard error.
class Cors
{
public:
    Cors();

    // ---- configuration ---------------------------------------------------

    // An origin allowed to read replies: "scheme://host[:port]" (scheme and
    // host in any case, a default port 80 or 443 of its scheme left out,
    // as browsers send them), or "null". "*" is allow_any_origin(). None is
    // allowed until one is given.
    Cors& allow_origin(const std::string& origin);
    Cors& allow_origins(const std::vector<std::string>& origins);
    // Every origin. Without credentials the replies say "*"; with them each
    // reply names the request's origin (never "*"), and "null" is allowed
    // only when given by allow_origin.
    Cors& allow_any_origin();

    // Methods a preflight may ask for, besides GET, HEAD and POST, which
    // are always allowed (the Fetch standard's safelisted methods). Method
    // names are case-sensitive: "PATCH", not "patch".
    Cors& allow_methods(const std::vector<std::string>& methods);
    // Request headers a preflight may ask for (case-insensitive names);
    // none until given.
    Cors& allow_headers(const std::vector<std::string>& headers);
    // Every request header: a preflight's answer names the headers it asked
    // for.
    Cors& allow_any_header();
    // Reply headers beyond the safelisted ones that scripts may read ("*":
    // every one, for requests without credentials).
    Cors& expose_headers(const std::vector<std::string>& headers);
    // Requests with credentials may read the replies.
    Cors& allow_credentials(bool allow = true);
    // Seconds a browser may keep a preflight's answer; negative (the
    // default) sends no Access-Control-Max-Age, and browsers take 5 s.
    Cors& max_age(int seconds);

    // ---- what the server does with it --------------------------------------

    // origin is the request's Origin value, exactly.
    bool origin_allowed(const StringPiece& origin) const;
    // Whether the reply headers depend on the request's Origin (then every
    // reply says "Vary: Origin"): unless every origin is allowed without
    // credentials, when the replies say "*" to all.
    bool varies_by_origin() const { return !any_origin_ || credentials_; }

    // The answer to a preflight of an allowed origin, method and requested
    // headers (the values of Origin, Access-Control-Request-Method and
    // Access-Control-Request-Headers; the last may be absent, a null view):
    // status 204 with Access-Control-Allow-Origin, -Allow-Methods (GET,
    // HEAD, POST and the allowed ones), -Allow-Headers (the allowed ones,
    // or the requested ones when any is allowed), -Allow-Credentials and
    // -Max-Age when set, and Vary (Origin when varies_by_origin(),
    // Access-Control-Request-Headers when the requested headers are named).
    // Otherwise, or when the method or a header name is no token, status
    // 403 with a JSON error and no Access-Control header. resp is one no
    // handler has touched.
    void answer_preflight(const StringPiece& origin, const StringPiece& method,
                          const StringPiece& request_headers, HttpResp* resp) const;

    // The headers of any other reply, into resp's header map (replacing
    // the application's of the same names): Access-Control-Allow-Origin
    // ("*", or the origin when it is allowed), -Allow-Credentials when set
    // and -Expose-Headers when there are any, for an allowed origin (or any
    // request, when the reply says "*"); "Origin" added to Vary (the map's
    // value, or the message's own Vary line of a relayed reply) when
    // varies_by_origin(). origin is a null view without an Origin header.
    void add_reply_headers(const StringPiece& origin, HttpResp* resp) const;

private:
    void add_origin(const std::string& origin);

    std::vector<std::string> origins_;
    std::vector<std::string> methods_;
    std::vector<std::string> headers_;
    std::vector<std::string> exposed_;
    // The lists as header values, kept up to date by the configuration.
    std::string methods_text_;
    std::string headers_text_;
    std::string exposed_text_;
    std::string max_age_text_;
    bool any_origin_;
    bool any_header_;
    bool credentials_;
};

}  // namespace morvel
