#include "core/Cors.h"

#include <cctype>
#include <cstdio>

#include "core/HttpMsg.h"
#include "core/detail/Vary.h"
#include "util/StrUtil.h"
#include "workflow/HttpUtil.h"

namespace morvel
{

namespace
{

const std::string kAllowOrigin = "Access-Control-Allow-Origin";
const std::string kAllowCredentials = "Access-Control-Allow-Credentials";
const std::string kAllowMethods = "Access-Control-Allow-Methods";
const std::string kAllowHeaders = "Access-Control-Allow-Headers";
const std::string kExposeHeaders = "Access-Control-Expose-Headers";
const std::string kMaxAge = "Access-Control-Max-Age";
const std::string kVary = "Vary";
const std::string kContentType = "Content-Type";

// The methods every preflight may ask for: a browser sends them without
// looking at Access-Control-Allow-Methods.
const char* const kSafelistedMethods[] = {"GET", "HEAD", "POST"};

bool is_scheme(const std::string& s)
{
    if (s.empty() || !StrUtil::is_token(s) || !isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (unsigned char c : s)
    {
        if (!detail::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool is_host_byte(unsigned char c, bool literal)
{
    if (literal)
        return isxdigit(c) || c == ':' || c == '.';
    return detail::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(detail::ascii_lower(static_cast<unsigned char>(c)));
    return s;
}

// text as a browser serialises the origin it names (RFC 6454: scheme and
// host in lower case, no default port), or empty when it names none:
// "scheme://host[:port]" with nothing after, or "null".
std::string serialised_origin(const std::string& text)
{
    if (text == "null")
        return text;
    size_t sep = text.find("://");
    if (sep == std::string::npos)
        return std::string();
    std::string scheme = lower(text.substr(0, sep));
    if (!is_scheme(scheme))
        return std::string();

    const std::string rest = text.substr(sep + 3);
    size_t host_end;
    bool literal = !rest.empty() && rest[0] == '[';
    if (literal)
    {
        host_end = rest.find(']');
        if (host_end == std::string::npos || host_end == 1)
            return std::string();
        for (size_t i = 1; i < host_end; ++i)
            if (!is_host_byte(static_cast<unsigned char>(rest[i]), true))
                return std::string();
        ++host_end;
    }
    else
    {
        host_end = 0;
        while (host_end < rest.size() &&
               is_host_byte(static_cast<unsigned char>(rest[host_end]), false))
            ++host_end;
        if (host_end == 0)
            return std::string();
    }
    std::string origin = scheme + "://" + lower(rest.substr(0, host_end));
    if (host_end == rest.size())
        return origin;

    // ":" and 1 to 5 digits, up to 65535.
    if (rest[host_end] != ':' || rest.size() - host_end < 2 || rest.size() - host_end > 6)
        return std::string();
    long port = 0;
    for (size_t i = host_end + 1; i < rest.size(); ++i)
    {
        if (rest[i] < '0' || rest[i] > '9')
            return std::string();
        port = port * 10 + (rest[i] - '0');
    }
    if (port > 65535)
        return std::string();
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443))
        return origin;
    return origin + ":" + std::to_string(port);
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        if (!text.empty())
            text += ", ";
        text += item;
    }
    return text;
}

bool contains_nocase(const std::vector<std::string>& items, const StringPiece& name)
{
    for (const std::string& item : items)
    {
        if (StrUtil::iequals(item, name))
            return true;
    }
    return false;
}

// Adds the tokens of list to *out, once each (case-insensitive); those that
// are no token are left out with a message naming what.
void add_tokens(const std::vector<std::string>& list, const char* what,
                std::vector<std::string>* out, std::string* text)
{
    for (const std::string& item : list)
    {
        if (!StrUtil::is_token(item))
        {
            fprintf(stderr, "[MORVEL] Error : CORS %s \"%s\" is no token; left out\n", what,
                    item.c_str());
            continue;
        }
        if (!contains_nocase(*out, item))
            out->push_back(item);
    }
    *text = joined(*out);
}

// The elements of a comma list (empty ones skipped, blanks around them
// dropped); false when one is no token.
bool split_tokens(const StringPiece& value, std::vector<StringPiece>* tokens)
{
    for (const StringPiece& part : StrUtil::split_piece<StringPiece>(value, ','))
    {
        StringPiece token = StrUtil::trim(part);
        if (token.empty())
            continue;
        if (!StrUtil::is_token(token))
            return false;
        tokens->push_back(token);
    }
    return true;
}

void refuse_preflight(const Cors& cors, const char* reason, HttpResp* resp)
{
    resp->set_status(403);
    resp->headers[kContentType] = "application/json";
    if (cors.varies_by_origin())
        resp->headers[kVary] = "Origin";
    resp->String(std::string("{\"errmsg\":\"CORS preflight refused : ") + reason + "\"}");
}

}  // namespace

Cors::Cors() : any_origin_(false), any_header_(false), credentials_(false)
{
    for (const char* method : kSafelistedMethods)
        methods_.emplace_back(method);
    methods_text_ = joined(methods_);
}

void Cors::add_origin(const std::string& origin)
{
    if (origin == "*")
    {
        any_origin_ = true;
        return;
    }
    std::string serialised = serialised_origin(origin);
    if (serialised.empty())
    {
        fprintf(stderr,
                "[MORVEL] Error : CORS origin \"%s\" is not scheme://host[:port] or null; left "
                "out\n",
                origin.c_str());
        return;
    }
    for (const std::string& known : origins_)
    {
        if (known == serialised)
            return;
    }
    origins_.push_back(std::move(serialised));
}

Cors& Cors::allow_origin(const std::string& origin)
{
    add_origin(origin);
    return *this;
}

Cors& Cors::allow_origins(const std::vector<std::string>& origins)
{
    for (const std::string& origin : origins)
        add_origin(origin);
    return *this;
}

Cors& Cors::allow_any_origin()
{
    any_origin_ = true;
    return *this;
}

Cors& Cors::allow_methods(const std::vector<std::string>& methods)
{
    // Methods are case-sensitive: a token in another case is another method.
    for (const std::string& method : methods)
    {
        if (!StrUtil::is_token(method))
        {
            fprintf(stderr, "[MORVEL] Error : CORS method \"%s\" is no token; left out\n",
                    method.c_str());
            continue;
        }
        bool known = false;
        for (const std::string& m : methods_)
            known = known || m == method;
        if (!known)
            methods_.push_back(method);
    }
    methods_text_ = joined(methods_);
    return *this;
}

Cors& Cors::allow_headers(const std::vector<std::string>& headers)
{
    add_tokens(headers, "header", &headers_, &headers_text_);
    return *this;
}

Cors& Cors::allow_any_header()
{
    any_header_ = true;
    return *this;
}

Cors& Cors::expose_headers(const std::vector<std::string>& headers)
{
    add_tokens(headers, "exposed header", &exposed_, &exposed_text_);
    return *this;
}

Cors& Cors::allow_credentials(bool allow)
{
    credentials_ = allow;
    return *this;
}

Cors& Cors::max_age(int seconds)
{
    max_age_text_ = seconds < 0 ? std::string() : std::to_string(seconds);
    return *this;
}

bool Cors::origin_allowed(const StringPiece& origin) const
{
    for (const std::string& allowed : origins_)
    {
        if (StringPiece(allowed) == origin)
            return true;
    }
    // "null" is what sandboxed documents and local files send: with
    // credentials, any origin does not include it.
    return any_origin_ && !origin.empty() && !(credentials_ && origin == StringPiece("null"));
}

void Cors::answer_preflight(const StringPiece& origin, const StringPiece& method,
                            const StringPiece& request_headers, HttpResp* resp) const
{
    if (!origin_allowed(origin))
        return refuse_preflight(*this, "origin not allowed", resp);

    bool method_allowed = false;
    for (const std::string& m : methods_)
        method_allowed = method_allowed || StringPiece(m) == method;
    if (!method_allowed)
        return refuse_preflight(*this, "method not allowed", resp);

    std::vector<StringPiece> requested;
    if (!split_tokens(request_headers, &requested))
        return refuse_preflight(*this, "header not allowed", resp);
    if (!any_header_)
    {
        for (const StringPiece& name : requested)
        {
            if (!contains_nocase(headers_, name))
                return refuse_preflight(*this, "header not allowed", resp);
        }
    }

    auto& headers = resp->headers;
    resp->set_status(204);
    headers[kAllowOrigin] =
        any_origin_ && !credentials_ ? std::string("*") : std::string(origin.data(), origin.size());
    if (credentials_)
        headers[kAllowCredentials] = "true";
    headers[kAllowMethods] = methods_text_;
    std::string vary = varies_by_origin() ? "Origin" : "";
    if (any_header_)
    {
        std::string names;
        for (const StringPiece& name : requested)
        {
            if (!names.empty())
                names += ", ";
            names.append(name.data(), name.size());
        }
        if (!names.empty())
            headers[kAllowHeaders] = std::move(names);
        detail::add_vary_token(&vary, StringPiece("Access-Control-Request-Headers"));
    }
    else if (!headers_text_.empty())
        headers[kAllowHeaders] = headers_text_;
    if (!max_age_text_.empty())
        headers[kMaxAge] = max_age_text_;
    if (!vary.empty())
        headers[kVary] = std::move(vary);
}

void Cors::add_reply_headers(const StringPiece& origin, HttpResp* resp) const
{
    // The policy alone decides these: the application's and a relayed
    // upstream's go.
    auto& headers = resp->headers;
    protocol::HttpHeaderCursor cursor(resp);
    for (const std::string* name : {&kAllowOrigin, &kAllowCredentials, &kExposeHeaders})
    {
        headers.erase(*name);
        cursor.rewind();
        while (cursor.find_and_erase(*name))
            ;
    }

    bool star = any_origin_ && !credentials_;
    if (star || (origin.data() && origin_allowed(origin)))
    {
        headers[kAllowOrigin] = star ? std::string("*") : std::string(origin.data(), origin.size());
        if (credentials_)
            headers[kAllowCredentials] = "true";
        if (!exposed_text_.empty())
            headers[kExposeHeaders] = exposed_text_;
    }
    if (varies_by_origin())
        detail::add_vary(resp, StringPiece("Origin"));
}

}  // namespace morvel
