// Redirect targets: a base URL (first line) and a Location value (the rest)
// resolved by the HTTP client's target logic. Checks: nothing crashes; a
// usable result has a request-URI that starts with '/' and holds no '#', a
// non-empty Host and a port; a Location made of a plain absolute path comes
// back as the request-URI unchanged, on the base's host and port; resolving
// is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/detail/HttpTarget.h"
#include "workflow/URIParser.h"

using client_detail::HttpTarget;

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

int assign(const std::string& url, HttpTarget& target)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return target.assign(uri);
}

bool plain_path(const std::string& s)
{
    if (s.empty() || s[0] != '/' || (s.size() > 1 && s[1] == '/'))
        return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nl = input.find('\n');
    std::string base_url = input.substr(0, nl);
    std::string location = nl == std::string::npos ? "/" : input.substr(nl + 1);

    HttpTarget base;
    if (assign(base_url, base) != 0)
        return 0;
    check(!base.request_uri.empty() && base.request_uri[0] == '/');

    std::string url = base.resolve(location);
    check(url == base.resolve(location));
    HttpTarget next;
    if (assign(url, next) != 0)
        return 0;
    check(!next.request_uri.empty() && next.request_uri[0] == '/');
    check(next.request_uri.find('#') == std::string::npos);
    check(!next.host_header.empty() && next.port != 0);
    if (plain_path(location)) {
        check(next.request_uri == location);
        check(next.port == base.port && next.host == base.host && next.https == base.https);
    }
    return 0;
}
