#include "core/HttpDef.h"

#include <cstring>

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

struct VerbRow
{
    StringPiece text;
    Verb verb;
};

// The methods with a Verb of their own, in the order they are tried.
const VerbRow k_verbs[] = {
    {"GET", GET}, {"PUT", PUT}, {"POST", POST}, {"DELETE", DELETE}, {"HEAD", HEAD}, {"PATCH", PATCH},
};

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
    if (content_type_str.empty())
        return CONTENT_TYPE_NONE;
    if (content_type_str[0] == '\0')
        return CONTENT_TYPE_UNDEFINED;
    for (const ContentTypeRow& row : k_rows)
    {
        size_t n = strlen(row.mime);
        if (content_type_str.size() >= n && content_type_str.compare(0, n, row.mime) == 0)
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

Verb str_to_verb(const char* method)
{
    // Compared against the NUL-terminated text directly: no strlen first.
    const auto* m = reinterpret_cast<const unsigned char*>(method);
    for (const auto& v : k_verbs)
    {
        const auto* t = reinterpret_cast<const unsigned char*>(v.text.data());
        size_t i = 0;
        while (i < v.text.size() && detail::k_lower.fold[m[i]] == detail::k_lower.fold[t[i]])
            ++i;
        if (i == v.text.size() && m[i] == '\0')
            return v.verb;
    }
    return ANY;
}

}  // namespace morvel
