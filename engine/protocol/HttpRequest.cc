#include "workflow/HttpMessage.h"

#include <errno.h>
#include <string.h>

#include "protocol/detail/HttpText.h"

namespace protocol
{

bool HttpRequest::set_method(const char *method)
{
    return method && set_part(PART_FIRST, method, strlen(method));
}

bool HttpRequest::set_method(const std::string& method)
{
    return set_part(PART_FIRST, method.data(), method.size());
}

bool HttpRequest::set_request_uri(const char *uri)
{
    return uri && set_part(PART_SECOND, uri, strlen(uri));
}

bool HttpRequest::set_request_uri(const std::string& uri)
{
    return set_part(PART_SECOND, uri.data(), uri.size());
}

bool HttpRequest::reply_without_body() const
{
    const char *method = get_method();
    return method && http_text::iequals(method, strlen(method), "HEAD", 4);
}

size_t HttpRequest::failure_reply(int error, const void **buf) const
{
    static const char BAD_REQUEST[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char TOO_LARGE[] =
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char UNAVAILABLE[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    switch (error) {
    case EMSGSIZE: *buf = TOO_LARGE; return sizeof TOO_LARGE - 1;
    case ENOSPC: *buf = UNAVAILABLE; return sizeof UNAVAILABLE - 1;
    default: *buf = BAD_REQUEST; return sizeof BAD_REQUEST - 1;
    }
}

} // namespace protocol
