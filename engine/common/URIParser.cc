/*
 * Splits a URI into its components, and queries and paths into their parts. URIParser::parse
 * clears the result and runs a Parse over it: the scheme ends at the first ':', authority handles
 * what follows a "//", and the rest is cut at '?' and '#'. Scheme and authority parts are checked
 * against a character table built at compile time, while path, query and fragment are taken
 * unchecked. Components are copied without percent-decoding, and an empty one stays null like a
 * missing one.
 */
#include "workflow/URIParser.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// One bit per component, so a single table byte can tell all the components a character may appear
// in.
enum : unsigned char
{
    SCHEME_CHAR = 1,
    USERINFO_CHAR = 2,
    HOST_CHAR = 4,
    PORT_CHAR = 8,
};

struct CharClasses
{
    unsigned char bits[256] = {};

    constexpr CharClasses()
    {
        for (int c = 0; c < 256; c++) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            if (alpha || digit)
                bits[c] = SCHEME_CHAR | USERINFO_CHAR | HOST_CHAR;
            if (digit)
                bits[c] |= PORT_CHAR;
        }
        for (const char *p = "+-."; *p; p++)
            bits[static_cast<unsigned char>(*p)] |= SCHEME_CHAR;
        // ':' is a host character for the sake of IPv6 literals; outside brackets the host is cut
        // at the first ':' before this check. '%' is accepted by itself, without a look at the
        // digits after it.
        for (const char *p = "-._~!$&'()*+,;=%:"; *p; p++)
            bits[static_cast<unsigned char>(*p)] |= USERINFO_CHAR | HOST_CHAR;
        bits[static_cast<unsigned char>('[')] |= HOST_CHAR;
        bits[static_cast<unsigned char>(']')] |= HOST_CHAR;
    }
};

constexpr CharClasses CHAR_CLASSES;

// An empty range passes, so callers that need at least one character test for that themselves, as
// run does for the scheme.
bool all_of_class(const char *begin, const char *end, unsigned char cls)
{
    for (const char *p = begin; p < end; p++) {
        if (!(CHAR_CLASSES.bits[static_cast<unsigned char>(*p)] & cls))
            return false;
    }
    return true;
}

const char *find_char(const char *begin, const char *end, char c)
{
    return static_cast<const char *>(memchr(begin, c, end - begin));
}

const char *find_last_char(const char *begin, const char *end, char c)
{
    for (const char *p = end; p > begin; p--) {
        if (p[-1] == c)
            return p - 1;
    }
    return nullptr;
}

// Parses one string into a ParsedURI, filling components as they are found
// so that a failure leaves the earlier ones set.
class Parse
{
public:
    explicit Parse(ParsedURI& uri) : uri_(uri) {}

    int run(const char *str);

private:
    // Components found before the failure stay set, so callers must go by the state or the return
    // value, not by which fields are filled.
    int invalid()
    {
        uri_.state = URI_STATE_INVALID;
        uri_.error = 0;
        return -1;
    }

    int no_memory()
    {
        uri_.state = URI_STATE_ERROR;
        uri_.error = errno ? errno : ENOMEM;
        return -1;
    }

    // An empty range leaves the field null.
    bool set(char *& field, const char *begin, const char *end)
    {
        if (begin == end)
            return true;
        // The old pointer is overwritten without being freed. This relies on URIParser::parse
        // having reset the object and on each component being set at most once per run.
        size_t len = end - begin;
        field = static_cast<char *>(malloc(len + 1));
        if (!field)
            return false;
        memcpy(field, begin, len);
        field[len] = '\0';
        return true;
    }

    int authority(const char *begin, const char **rest);

    ParsedURI& uri_;
};

int Parse::run(const char *str)
{
    if (!str)
        return invalid();

    const char *colon = strchr(str, ':');
    // The first ':' must end a non-empty run of scheme characters, so "/a:b" and ":x" are
    // rejected.
    if (!colon || colon == str || !all_of_class(str, colon, SCHEME_CHAR))
        return invalid();
    if (!set(uri_.scheme, str, colon))
        return no_memory();

    const char *p = colon + 1;
    // Without "//" there is no authority and all up to '?' or '#' is path: "mailto:x" gives scheme
    // "mailto" and path "x".
    if (p[0] == '/' && p[1] == '/') {
        int ret = authority(p + 2, &p);
        if (ret != 0)
            return ret;
    }

    const char *path_end = p + strcspn(p, "?#");
    if (!set(uri_.path, p, path_end))
        return no_memory();
    p = path_end;

    if (*p == '?') {
        // Only '#' ends the query, so a further '?' belongs to it: "?a?b#c" gives query "a?b" and
        // fragment "c".
        const char *query_end = p + 1 + strcspn(p + 1, "#");
        if (!set(uri_.query, p + 1, query_end))
            return no_memory();
        p = query_end;
    }

    if (*p == '#') {
        if (!set(uri_.fragment, p + 1, p + 1 + strlen(p + 1)))
            return no_memory();
    }

    uri_.state = URI_STATE_SUCCESS;
    uri_.error = 0;
    return 0;
}

// The authority reaches to the first '/' or '#'. A '?' ends the host or the
// port, but the delimiter search for '@' and ':' covers the whole authority,
// so one of those inside a query that follows the authority directly (no
// path) is taken as a delimiter and makes the parse fail.
int Parse::authority(const char *begin, const char **rest)
{
    const char *end = begin + strcspn(begin, "/#");

    const char *host = begin;
    // Taking the last '@' leaves an earlier one inside the user info, where the class check
    // rejects it.
    const char *at = find_last_char(begin, end, '@');
    if (at) {
        if (!all_of_class(begin, at, USERINFO_CHAR))
            return invalid();
        if (!set(uri_.userinfo, begin, at))
            return no_memory();
        host = at + 1;
    }

    const char *host_begin;
    const char *host_end;
    const char *after_host;
    const char *port_colon;
    // A bracketed host may hold colons, so the port is looked for only after the ']': "[::1]:8080"
    // gives host "::1", stored without brackets, and port "8080".
    if (host < end && *host == '[') {
        const char *close = find_char(host, end, ']');
        if (!close)
            return invalid();
        host_begin = host + 1;
        host_end = close;
        after_host = close + 1;
        port_colon = find_char(after_host, end, ':');
        if (after_host < end && *after_host != ':' && *after_host != '?')
            return invalid();
        // The test above lets a '?' follow the bracket; this one rejects a ':' further on, as in
        // "[::1]?a:b".
        if (port_colon && port_colon != after_host)
            return invalid();
    } else {
        host_begin = host;
        // The first ':' ends an unbracketed host. An IPv6 literal without brackets therefore fails
        // below, where a second ':' is refused.
        port_colon = find_char(host, end, ':');
        if (port_colon)
            host_end = port_colon;
        else {
            const char *question = find_char(host, end, '?');
            host_end = question ? question : end;
        }
        after_host = host_end;
    }

    if (!all_of_class(host_begin, host_end, HOST_CHAR))
        return invalid();
    if (!set(uri_.host, host_begin, host_end))
        return no_memory();

    if (port_colon) {
        const char *port_begin = port_colon + 1;
        if (find_char(port_begin, end, ':'))
            return invalid();
        const char *question = find_char(port_begin, end, '?');
        const char *port_end = question ? question : end;
        if (!all_of_class(port_begin, port_end, PORT_CHAR))
            return invalid();
        // Digits are the only demand: "h:" leaves the port null and still succeeds, and "h:99999"
        // is stored, so whoever converts the port must check its range.
        if (!set(uri_.port, port_begin, port_end))
            return no_memory();
        *rest = port_end;
    } else
        *rest = after_host;

    return 0;
}

// Cuts an '&'-separated query into (key, value) pairs as split_query
// describes and hands each to add. Every search stays inside its item, so
// the walk is linear in the query length.
template<class Add>
void for_each_query_item(const std::string& query, Add add)
{
    const char *p = query.data();
    const char *end = p + query.size();
    while (p < end) {
        const char *amp = find_char(p, end, '&');
        if (!amp)
            amp = end;
        const char *eq = find_char(p, amp, '=');
        if (!eq)
            eq = amp;
        // Items without a key, such as "=v" or the gap in "a&&b", are dropped.
        if (eq > p) {
            std::string value;
            if (eq < amp) {
                // The value ends at a second '=', so "a=b=c" gives key "a" and value "b". An item
                // without '=' gets an empty value.
                const char *value_end = find_char(eq + 1, amp, '=');
                value.assign(eq + 1, value_end ? value_end : amp);
            }
            add(std::string(p, eq), std::move(value));
        }
        p = amp + 1;
    }
}

} // namespace

int URIParser::parse(const char *str, ParsedURI& uri)
{
    uri.reset();
    return Parse(uri).run(str);
}

int URIParser::parse(const std::string& str, ParsedURI& uri)
{
    // The text is read as a C string, so parsing stops at the first NUL byte in str.
    return parse(str.c_str(), uri);
}

std::map<std::string, std::string> URIParser::split_query(const std::string& query)
{
    std::map<std::string, std::string> result;
    for_each_query_item(query, [&result](std::string&& key, std::string&& value) {
        // emplace leaves an existing key alone, so the first value wins: "a=1&a=2" gives "1".
        result.emplace(std::move(key), std::move(value));
    });
    return result;
}

std::map<std::string, std::vector<std::string>>
URIParser::split_query_strict(const std::string& query)
{
    std::map<std::string, std::vector<std::string>> result;
    for_each_query_item(query, [&result](std::string&& key, std::string&& value) {
        // Repeated keys collect their values in query order: "a=1&a=2" gives "1", "2".
        result[std::move(key)].push_back(std::move(value));
    });
    return result;
}

std::vector<std::string> URIParser::split_path(const std::string& path)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    const std::string::size_type n = path.size();
    while (begin < n) {
        std::string::size_type slash = path.find('/', begin);
        if (slash == std::string::npos)
            slash = n;
        // Empty segments are skipped, so "/a//b/" gives "a" and "b".
        if (slash > begin)
            parts.emplace_back(path, begin, slash - begin);
        begin = slash + 1;
    }
    return parts;
}
