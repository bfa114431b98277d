#include "core/HttpCookie.h"

#include <cstring>

#include "util/StrUtil.h"

namespace morvel
{

// Example: key id, value 7, max age 60 and path "/" give "id=7; Max-Age=60; Path=/".
std::string HttpCookie::dump() const
{
    std::string out;
    out.reserve(key_.size() + value_.size() + 30);
    out.append(key_).append("=").append(value_).append("; ");

    // A max age of 0 or less falls through to Expires, so at most one of the two is written.
    if (max_age_ > 0)
        out.append("Max-Age").append("=").append(std::to_string(max_age_)).append("; ");
    else if (expires_.micro_sec_since_epoch() != 0)
        out.append("Expires=").append(expires_.to_http_date_str()).append("; ");

    if (!domain_.empty())
        out.append("Domain=").append(domain_).append("; ");
    if (!path_.empty())
        out.append("Path=").append(path_).append("; ");
    if (secure_)
        out.append("Secure; ");
    if (http_only_)
        out.append("HttpOnly; ");

    const char* same_site = same_site_to_str(same_site_);
    if (*same_site != '\0')
        out.append("SameSite=").append(same_site).append("; ");
    // Browsers reject SameSite=None without Secure, so it is added here. The test on secure_ keeps
    // it from appearing twice.
    if (strcmp(same_site, "None") == 0 && !secure_)
        out.append("Secure; ");

    // The name and value line always ends in "; ", so there are two characters to remove even when
    // no attribute is set.
    out.resize(out.size() - 2);
    return out;
}

std::map<std::string, std::string> HttpCookie::split(const StringPiece& cookie_piece)
{
    std::map<std::string, std::string> cookies;
    if (cookie_piece.empty())
        return cookies;

    const char* p = cookie_piece.begin();
    const char* end = cookie_piece.end();
    for (;;)
    {
        const char* stop = p;
        while (stop != end && *stop != ';' && *stop != ',')
            ++stop;
        StringPiece item(p, static_cast<size_t>(stop - p));

        if (!item.empty() && item[0] != '=')
        {
            const char* eq = static_cast<const char*>(memchr(item.data(), '=', item.size()));
            const char* name_end = eq ? eq : item.end();
            StringPiece name = StrUtil::trim(
                StringPiece(item.data(), static_cast<size_t>(name_end - item.data())));
            // A name of white space only (such as the blank after a final
            // "; ") names nothing.
            if (!name.empty())
            {
                StringPiece value;
                // Everything after the first '=' is the value: base64 text
                // ends in '=' padding ("sid=abc==").
                if (eq)
                    value = StrUtil::trim(
                        StringPiece(eq + 1, static_cast<size_t>(item.end() - (eq + 1))));
                cookies.emplace(name.as_string(), value.as_string());
            }
        }

        if (stop == end)
            break;
        p = stop + 1;
    }
    return cookies;
}

}  // namespace morvel
