#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvel
{

// ---- Methods ---------------------------------------------------------------

// HTTP methods the router tells apart; ANY on a route serves every method
// that has no handler of its own there.
enum Verb : int32_t
{
    ANY = 0,
    GET = 1,
    POST = 2,
    PUT = 3,
    DELETE = 4,
    HEAD = 5,
    PATCH = 6,
};

namespace detail
{
// text (NUL-terminated) is word in any letter case; word is upper-case
// letters only. For a letter W, (c | 0x20) == (W | 0x20) holds for exactly
// the two cases of W.
inline bool is_method_word(const unsigned char* text, const char* word)
{
    for (; *word; ++text, ++word)
        if ((*text | 0x20) != (static_cast<unsigned char>(*word) | 0x20))
            return false;
    return *text == '\0';
}
}  // namespace detail

// Case-insensitive; any other method text (OPTIONS, ...) is ANY, and so is
// a null one. Inline, and spelled out rather than looked up in a table:
// this runs for every request, and a table's cache line is cold by then.
[[gnu::always_inline]] inline Verb str_to_verb(const char* method)
{
    const auto* m = reinterpret_cast<const unsigned char*>(method);
    if (!m)
        return ANY;
    switch (m[0] | 0x20)
    {
    case 'g':
        return detail::is_method_word(m, "GET") ? GET : ANY;
    case 'p':
        if (detail::is_method_word(m, "POST"))
            return POST;
        if (detail::is_method_word(m, "PUT"))
            return PUT;
        return detail::is_method_word(m, "PATCH") ? PATCH : ANY;
    case 'd':
        return detail::is_method_word(m, "DELETE") ? DELETE : ANY;
    case 'h':
        return detail::is_method_word(m, "HEAD") ? HEAD : ANY;
    default:
        return ANY;
    }
}

inline Verb str_to_verb(const std::string& method)
{
    return str_to_verb(method.c_str());
}

inline const char* verb_to_str(const Verb& verb)
{
    switch (verb)
    {
    case ANY:
        return "ANY";
    case GET:
        return "GET";
    case POST:
        return "POST";
    case PUT:
        return "PUT";
    case DELETE:
        return "DELETE";
    case HEAD:
        return "HEAD";
    case PATCH:
        return "PATCH";
    }
    return "[UNKNOWN]";
}

// ---- Content types ---------------------------------------------------------

// Body kinds the framework recognises.
enum http_content_type : uint32_t
{
    CONTENT_TYPE_NONE = 0,
    TEXT_PLAIN = 1,
    TEXT_HTML = 2,
    TEXT_CSS = 3,
    IMAGE_JPEG = 4,
    IMAGE_PNG = 5,
    IMAGE_GIF = 6,
    IMAGE_BMP = 7,
    IMAGE_SVG = 8,
    APPLICATION_OCTET_STREAM = 9,
    APPLICATION_JAVASCRIPT = 10,
    APPLICATION_XML = 11,
    APPLICATION_JSON = 12,
    APPLICATION_GRPC = 13,
    APPLICATION_URLENCODED = 14,
    MULTIPART_FORM_DATA = 15,
    CONTENT_TYPE_UNDEFINED = 16,
};

// Conversions between kinds, MIME texts and file-name suffixes (without the
// dot). The suffix lookups are exact; to_enum compares media types as HTTP
// does, without letter case. The table is constant, so any thread may call
// these.
class ContentType
{
public:
    // MIME text of a kind; "<unknown>" for NONE, UNDEFINED and other values.
    static std::string to_str(http_content_type type);

    // Kind of a Content-Type header value: its media type (the text before
    // any ';', trimmed) equal to a MIME text of the table in any letter
    // case, parameters ignored. "" is NONE; no match, or a leading NUL, is
    // UNDEFINED.
    static http_content_type to_enum(const std::string& content_type_str);
    // The same for len bytes at text.
    static http_content_type to_enum(const char* text, size_t len);

    // MIME text for an exact suffix ("jpg" -> "image/jpeg"); "" otherwise.
    static std::string to_str_by_suffix(const std::string& suffix);

    // NONE for "", the kind of an exact suffix, UNDEFINED otherwise.
    static http_content_type to_enum_by_suffix(const std::string& suffix);

    // ---- Files: the table file replies use (HttpResp::File, static routes)

    // The Content-Type of a file whose name ends in "." followed by suffix,
    // in any letter case ("PNG" is "png"); "" when the table has none, and
    // the file goes out as application/octet-stream. The table is the
    // system's /etc/mime.types (read once, at the first lookup) with the
    // built-in entries over it, so that .js and .mjs are text/javascript,
    // .wasm application/wasm, .svg image/svg+xml, and fonts, images, audio,
    // video and .pdf have their types even without that file.
    static const std::string& file_type(const std::string& suffix);

    // Adds or replaces the entry of suffix (without the dot), e.g.
    // set_file_type("html", "text/html; charset=utf-8"). False, with the
    // table unchanged, for an empty suffix or one holding '.', '/' or a
    // blank or control byte, and for a type that is not type/subtype with
    // optional parameters of visible bytes. Threads: call it before the
    // servers start, as the routes are set; lookups do not lock.
    static bool set_file_type(const std::string& suffix, const std::string& type);
};

}  // namespace morvel
