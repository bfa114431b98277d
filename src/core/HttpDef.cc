#include "core/HttpDef.h"

#include <cstring>

#include "core/detail/FileTypes.h"
#include "util/StrUtil.h"

namespace morvel
{

namespace
{

struct ContentTypeRow
{
    http_content_type type;
    const char* mime;
    const char* suffix;
};

// Rows 1 to 15 in value order; to_enum tries them in this order.
constexpr ContentTypeRow k_rows[] = {
    {TEXT_PLAIN, "text/plain", "txt"},
    {TEXT_HTML, "text/html", "html"},
    {TEXT_CSS, "text/css", "css"},
    {IMAGE_JPEG, "image/jpeg", "jpg"},
    {IMAGE_PNG, "image/png", "png"},
    {IMAGE_GIF, "image/gif", "gif"},
    {IMAGE_BMP, "image/bmp", "bmp"},
    {IMAGE_SVG, "image/svg", "svg"},
    {APPLICATION_OCTET_STREAM, "application/octet-stream", "bin"},
    {APPLICATION_JAVASCRIPT, "application/javascript", "js"},
    {APPLICATION_XML, "application/xml", "xml"},
    {APPLICATION_JSON, "application/json", "json"},
    {APPLICATION_GRPC, "application/grpc", "grpc"},
    {APPLICATION_URLENCODED, "application/x-www-form-urlencoded", "kv"},
    {MULTIPART_FORM_DATA, "multipart/form-data", "mp"},
};

const ContentTypeRow* row_by_suffix(const std::string& suffix)
{
    for (const ContentTypeRow& row : k_rows)
    {
        if (suffix == row.suffix)
            return &row;
    }
    return nullptr;
}

// text (NUL-terminated) is word in any letter case; word is upper-case
// letters only.
inline bool is_word(const unsigned char* text, const char* word)
{
    for (; *word; ++text, ++word)
        if (detail::ascii_lower(*text) != detail::ascii_lower(static_cast<unsigned char>(*word)))
            return false;
    return *text == '\0';
}

}  // namespace

std::string ContentType::to_str(http_content_type type)
{
    for (const ContentTypeRow& row : k_rows)
    {
        if (row.type == type)
            return row.mime;
    }
    return "<unknown>";
}

http_content_type ContentType::to_enum(const std::string& content_type_str)
{
    return to_enum(content_type_str.data(), content_type_str.size());
}

http_content_type ContentType::to_enum(const char* text, size_t len)
{
    if (len == 0)
        return CONTENT_TYPE_NONE;
    if (text[0] == '\0')
        return CONTENT_TYPE_UNDEFINED;
    for (const ContentTypeRow& row : k_rows)
    {
        size_t n = strlen(row.mime);
        if (len >= n && memcmp(text, row.mime, n) == 0)
            return row.type;
    }
    return CONTENT_TYPE_UNDEFINED;
}

std::string ContentType::to_str_by_suffix(const std::string& suffix)
{
    const ContentTypeRow* row = row_by_suffix(suffix);
    return row ? row->mime : "";
}

http_content_type ContentType::to_enum_by_suffix(const std::string& suffix)
{
    if (suffix.empty())
        return CONTENT_TYPE_NONE;
    const ContentTypeRow* row = row_by_suffix(suffix);
    return row ? row->type : CONTENT_TYPE_UNDEFINED;
}

const std::string& ContentType::file_type(const std::string& suffix)
{
    static const std::string none;
    const std::string* type = detail::FileTypeTable::global().find(suffix);
    return type ? *type : none;
}

bool ContentType::set_file_type(const std::string& suffix, const std::string& type)
{
    return detail::FileTypeTable::global().set(suffix, type);
}

Verb str_to_verb(const char* method)
{
    // Spelled out rather than looked up in a table: this runs for every
    // request, and a table's cache line is cold by then.
    const auto* m = reinterpret_cast<const unsigned char*>(method);
    switch (m[0] | 0x20)
    {
    case 'g':
        return is_word(m, "GET") ? GET : ANY;
    case 'p':
        if (is_word(m, "POST"))
            return POST;
        if (is_word(m, "PUT"))
            return PUT;
        return is_word(m, "PATCH") ? PATCH : ANY;
    case 'd':
        return is_word(m, "DELETE") ? DELETE : ANY;
    case 'h':
        return is_word(m, "HEAD") ? HEAD : ANY;
    default:
        return ANY;
    }
}

}  // namespace morvel
