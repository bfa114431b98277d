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

// Case-insensitive; any other method text (OPTIONS, ...) is ANY, and so is
// a null one.
Verb str_to_verb(const char* method);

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
// dot). All comparisons are case-sensitive and nothing is trimmed. The table
// is constant, so any thread may call these.
class ContentType
{
public:
    // MIME text of a kind; "<unknown>" for NONE, UNDEFINED and other values.
    static std::string to_str(http_content_type type);

    // Kind of a Content-Type header value: the first MIME text that is a
    // prefix of it (parameters may follow). "" is NONE; no match, or a
    // leading NUL, is UNDEFINED.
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
