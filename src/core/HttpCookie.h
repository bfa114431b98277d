#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/Copyable.h"
#include "base/Timestamp.h"
#include "util/StringPiece.h"

namespace morvel
{

enum class SameSite : int
{
    DEFAULT = 0,
    STRICT = 1,
    LAX = 2,
    NONE = 3,
};

// "Strict", "Lax", "None"; the empty text for DEFAULT and any other value.
inline const char* same_site_to_str(SameSite same_site)
{
    switch (same_site)
    {
    case SameSite::STRICT:
        return "Strict";
    case SameSite::LAX:
        return "Lax";
    case SameSite::NONE:
        return "None";
    default:
        return "";
    }
}

// One cookie a reply sets. dump() gives the Set-Cookie value; nothing is
// quoted, escaped or validated. A cookie made from a key and a value alone
// carries no attributes.
class HttpCookie : public Copyable
{
public:
    HttpCookie() = default;
    HttpCookie(const std::string& key, const std::string& value) : key_(key), value_(value) {}
    HttpCookie(std::string&& key, std::string&& value)
        : key_(std::move(key)), value_(std::move(value))
    {
    }

    HttpCookie& set_key(const std::string& key)
    {
        key_ = key;
        return *this;
    }
    HttpCookie& set_key(std::string&& key)
    {
        key_ = std::move(key);
        return *this;
    }
    HttpCookie& set_value(const std::string& value)
    {
        value_ = value;
        return *this;
    }
    HttpCookie& set_value(std::string&& value)
    {
        value_ = std::move(value);
        return *this;
    }
    HttpCookie& set_domain(const std::string& domain)
    {
        domain_ = domain;
        return *this;
    }
    HttpCookie& set_domain(std::string&& domain)
    {
        domain_ = std::move(domain);
        return *this;
    }
    HttpCookie& set_path(const std::string& path)
    {
        path_ = path;
        return *this;
    }
    HttpCookie& set_path(std::string&& path)
    {
        path_ = std::move(path);
        return *this;
    }
    // A timestamp holding 0 means no Expires attribute.
    HttpCookie& set_expires(const Timestamp& expires)
    {
        expires_ = expires;
        return *this;
    }
    // Seconds; 0 or less means no Max-Age attribute. Max-Age wins over
    // Expires when both are set.
    HttpCookie& set_max_age(int max_age)
    {
        max_age_ = max_age;
        return *this;
    }
    HttpCookie& set_secure(bool secure)
    {
        secure_ = secure;
        return *this;
    }
    HttpCookie& set_http_only(bool http_only)
    {
        http_only_ = http_only;
        return *this;
    }
    HttpCookie& set_same_site(SameSite same_site)
    {
        same_site_ = same_site;
        return *this;
    }

    const std::string& key() const { return key_; }
    const std::string& value() const { return value_; }
    const std::string& domain() const { return domain_; }
    const std::string& path() const { return path_; }
    Timestamp expires() const { return expires_; }
    int max_age() const { return max_age_; }
    bool is_secure() const { return secure_; }
    bool is_http_only() const { return http_only_; }
    SameSite same_site() const { return same_site_; }

    // Whether the cookie has a name.
    explicit operator bool() const { return !key_.empty(); }

    // name=value; then Max-Age or Expires, Domain, Path, Secure, HttpOnly,
    // SameSite, each followed by "; " but the last. A SameSite=None cookie
    // always carries Secure.
    std::string dump() const;

    // The value of a request's Cookie header to name -> value. Items are
    // cut at ';' (the form browsers send, "a=1; b=2") and at ','; names and
    // values are trimmed, a value is all after the first '=', the first
    // occurrence of a name wins, items without a name are dropped.
    static std::map<std::string, std::string> split(const StringPiece& cookie_piece);

private:
    std::string key_;
    std::string value_;
    std::string domain_;
    std::string path_;
    Timestamp expires_;
    int max_age_ = 0;
    bool secure_ = false;
    bool http_only_ = false;
    SameSite same_site_ = SameSite::DEFAULT;
};

}  // namespace morvel
