#include "client/detail/MySQLTarget.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>

#include "client/detail/TargetUrl.h"
#include "workflow/StringUtil.h"
#include "workflow/URIParser.h"
#include "workflow/WFTaskError.h"

namespace client_detail
{

namespace
{

std::string decoded(std::string s)
{
    StringUtil::url_decode(s);
    return s;
}

// What may follow SET NAMES: a charset name, never a second statement.
bool is_charset_word(const std::string& s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

// Field separator of pool keys: a byte no URL-decoded part can hold
// without the caller having put it there on purpose, and then it only
// keeps such targets apart.
constexpr char Sep = '\x1f';

} // namespace

int MySQLTarget::charset_id_of(const std::string& name)
{
    // MySQL's character sets with the ids the client sends for them.
    static const std::map<std::string, int> ids = {
        {"big5", 1},      {"dec8", 3},      {"cp850", 4},   {"hp8", 6},      {"latin1", 7},
        {"latin2", 9},    {"swe7", 10},     {"ascii", 11},  {"ujis", 12},    {"sjis", 13},
        {"hebrew", 16},   {"tis620", 18},   {"euckr", 19},  {"koi8u", 22},   {"gb2312", 24},
        {"greek", 25},    {"cp1250", 26},   {"gbk", 28},    {"latin5", 30},  {"armscii8", 32},
        {"utf8", 33},     {"utf8mb3", 33},  {"ucs2", 35},   {"cp866", 36},   {"keybcs2", 37},
        {"macce", 38},    {"macroman", 39}, {"cp852", 40},  {"latin7", 41},  {"cp1251", 51},
        {"utf16", 54},    {"utf16le", 56},  {"cp1256", 57}, {"cp1257", 59},  {"utf32", 60},
        {"binary", 63},   {"geostd8", 92},  {"cp932", 95},  {"eucjpms", 97}, {"gb18030", 248},
        {"utf8mb4", 255},
    };
    auto it = ids.find(lower(name));
    return it == ids.end() ? 0 : it->second;
}

int MySQLTarget::assign(const ParsedURI& uri)
{
    port = 3306;
    int ret = parse_target_url(uri, "mysql", "mysqls", tls, host, port);
    if (ret != 0)
        return ret;

    user.clear();
    password.clear();
    if (uri.userinfo) {
        std::string info(uri.userinfo);
        size_t colon = info.find(':');
        user = decoded(info.substr(0, colon));
        if (colon != std::string::npos)
            password = decoded(info.substr(colon + 1));
    }

    db.clear();
    if (uri.path && uri.path[0])
        db = decoded(uri.path[0] == '/' ? uri.path + 1 : uri.path);

    charset = "utf8";
    charset_id = 33;
    charset_results.clear();
    if (uri.query && uri.query[0]) {
        auto params = URIParser::split_query(uri.query);
        auto it = params.find("character_set");
        if (it != params.end()) {
            std::string name = lower(decoded(it->second));
            charset_id = charset_id_of(name);
            if (charset_id == 0)
                return WFT_ERR_MYSQL_INVALID_CHARACTER_SET;
            charset = name;
        }
        it = params.find("character_set_results");
        if (it != params.end()) {
            charset_results = decoded(it->second);
            if (!is_charset_word(charset_results))
                return WFT_ERR_MYSQL_INVALID_CHARACTER_SET;
        }
    }
    return 0;
}

std::string MySQLTarget::pool_key() const
{
    std::string key = tls ? "mysqls" : "mysql";
    for (const std::string *part : {&host, &user, &password, &db, &charset, &charset_results}) {
        key += Sep;
        key += part == &host ? lower(*part) : *part;
    }
    key += Sep;
    key += std::to_string(port);
    return key;
}

} // namespace client_detail
