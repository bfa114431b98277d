#include "client/detail/RedisTarget.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "client/detail/TargetUrl.h"
#include "workflow/StringUtil.h"
#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

namespace client_detail
{

namespace
{

constexpr unsigned short DefaultPort = 6379;

bool all_digits(const char *p)
{
    if (!*p)
        return false;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// Keeps the parts of a key apart whatever bytes they hold.
void add_part(std::string& key, const std::string& part)
{
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

} // namespace

int RedisTarget::assign(const ParsedURI& uri)
{
    port = DefaultPort;
    int ret = parse_target_url(uri, "redis", "rediss", tls, host, port);
    if (ret != 0)
        return ret;
    scheme = tls ? "rediss" : "redis";

    user.clear();
    password.clear();
    if (uri.userinfo && uri.userinfo[0]) {
        std::string info(uri.userinfo);
        size_t colon = info.find(':');
        if (colon == std::string::npos) {
            user = info;
        } else {
            user = info.substr(0, colon);
            password = info.substr(colon + 1);
        }
        StringUtil::url_decode(user);
        StringUtil::url_decode(password);
    }

    db = 0;
    if (uri.path && uri.path[0] && strcmp(uri.path, "/") != 0) {
        const char *number = uri.path + 1;
        if (uri.path[0] != '/' || !all_digits(number) || strlen(number) > 9)
            return WFT_ERR_URI_PARSE_FAILED;
        db = atoi(number);
    }
    return 0;
}

bool RedisTarget::move_to(const std::string& node)
{
    size_t colon = node.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string name = node.substr(0, colon);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    unsigned short p = parse_port(node.c_str() + colon + 1);
    if (name.empty() || p == 0)
        return false;
    host = name;
    port = p;
    return true;
}

std::vector<std::vector<std::string>> RedisTarget::login_commands() const
{
    std::vector<std::vector<std::string>> commands;
    if (!password.empty()) {
        if (user.empty())
            commands.push_back({"AUTH", password});
        else
            commands.push_back({"AUTH", user, password});
    }
    if (db > 0)
        commands.push_back({"SELECT", std::to_string(db)});
    return commands;
}

std::string RedisTarget::pool_key() const
{
    std::string key =
        scheme + "://" + lower(host) + ":" + std::to_string(port) + "/" + std::to_string(db) + "?";
    add_part(key, user);
    add_part(key, password);
    return key;
}

} // namespace client_detail
