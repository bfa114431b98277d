#include "client/detail/TargetUrl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

namespace client_detail
{

std::string lower(const std::string& s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

unsigned short parse_port(const char *text)
{
    size_t digits = 0;
    for (const char *d = text; *d; d++) {
        if (*d < '0' || *d > '9')
            return 0;
        digits++;
    }
    while (*text == '0')
        text++;
    if (digits == 0 || strlen(text) > 5)
        return 0;
    long n = strtol(text, nullptr, 10);
    return n >= 1 && n <= 65535 ? (unsigned short)n : 0;
}

int parse_target_url(const ParsedURI& uri, const char *plain, const char *secure, bool& tls,
                     std::string& host, unsigned short& port)
{
    if (uri.state != URI_STATE_SUCCESS || !uri.scheme || !uri.host || !uri.host[0])
        return WFT_ERR_URI_PARSE_FAILED;
    if (strcasecmp(uri.scheme, secure) == 0)
        tls = true;
    else if (strcasecmp(uri.scheme, plain) == 0)
        tls = false;
    else
        return WFT_ERR_URI_SCHEME_INVALID;
    host = uri.host;
    if (uri.port && uri.port[0]) {
        port = parse_port(uri.port);
        if (port == 0)
            return WFT_ERR_URI_PORT_INVALID;
    }
    return 0;
}

} // namespace client_detail
