#include "workflow/HttpMessage.h"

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

} // namespace protocol
