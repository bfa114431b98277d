#include "client/detail/HttpTarget.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "client/detail/TargetUrl.h"
#include "workflow/StringUtil.h"
#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

namespace client_detail
{

namespace
{

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// A reference starts with a scheme when it opens with a letter followed by
// scheme characters up to a ':'.
bool has_scheme(const std::string& ref)
{
    if (ref.empty() || !((ref[0] >= 'a' && ref[0] <= 'z') || (ref[0] >= 'A' && ref[0] <= 'Z')))
        return false;
    for (char c : ref) {
        if (c == ':')
            return true;
        // In "a/b:c" the slash comes before the colon, so this is a relative path and not a
        // scheme.
        if (!is_scheme_char(c))
            return false;
    }
    return false;
}

std::string base64(const std::string& in)
{
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes:
    // 5 bytes need 4 * 2 + 1 = 9. The returned count leaves the NUL out.
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
                            int(in.size()));
    return std::string(reinterpret_cast<const char *>(out.data()), size_t(n));
}

// A colon marks an IPv6 literal: "::1" becomes "[::1]", so that a port can follow it.
std::string bracketed(const std::string& host)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]";
    return host;
}

} // namespace

unsigned short HttpTarget::default_port(const std::string& scheme)
{
    static const char *const http_spellings[] = {"http", "Http", "HTTP"};
    static const char *const https_spellings[] = {"https", "Https", "HTTPs", "HTTPS"};
    for (const char *s : http_spellings) {
        if (scheme == s)
            return 80;
    }
    for (const char *s : https_spellings) {
        if (scheme == s)
            return 443;
    }
    return 0;
}

int HttpTarget::assign(const ParsedURI& uri)
{
    port = 0;
    int ret = parse_target_url(uri, "http", "https", https, host, port);
    if (ret != 0)
        return ret;
    scheme = uri.scheme;
    host_header = bracketed(host);
    if (port != 0) {
        if (port != 80 && port != 443)
            host_header += ":" + std::to_string(port);
    } else {
        port = default_port(scheme);
        if (port == 0)
            return WFT_ERR_URI_SCHEME_INVALID;
    }

    request_uri = uri.path && uri.path[0] ? uri.path : "/";
    if (uri.query && uri.query[0]) {
        request_uri += '?';
        request_uri += uri.query;
    }

    authorization.clear();
    if (uri.userinfo && uri.userinfo[0]) {
        std::string info(uri.userinfo);
        StringUtil::url_decode(info);
        authorization = "Basic " + base64(info);
    }
    return 0;
}

std::string HttpTarget::pool_key() const
{
    // Built in place: one allocation at most.
    char digits[8];
    int n = snprintf(digits, sizeof digits, ":%u", unsigned(port));
    std::string key;
    key.reserve(strlen("https://") + host.size() + size_t(n));
    key += https ? "https://" : "http://";
    for (char c : host)
        key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    key.append(digits, size_t(n));
    return key;
}

std::string HttpTarget::resolve(const std::string& location) const
{
    // Must be tested before the single '/' below, or "//other/x" would be taken for a path on this
    // host.
    if (location.compare(0, 2, "//") == 0)
        return scheme + ":" + location;
    if (has_scheme(location))
        return location;

    // Carries no userinfo, so a relative redirect yields a target with an empty authorization.
    std::string origin = scheme + "://" + bracketed(host) + ":" + std::to_string(port);
    if (!location.empty() && location[0] == '/')
        return origin + location;

    // The query is cut off first, so that a '/' inside it cannot pass for the last one of the
    // path.
    std::string path = request_uri.substr(0, request_uri.find('?'));
    if (location.empty() || location[0] == '#')
        return origin + request_uri;
    if (location[0] == '?')
        return origin + path + location;
    // Replaces what follows the last '/': from "/a/b?x=1", "c" leads to "/a/c", while "?y=2" above
    // leads to "/a/b?y=2".
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool HttpTarget::same_host(const HttpTarget& other) const
{
    return strcasecmp(host.c_str(), other.host.c_str()) == 0;
}

} // namespace client_detail
