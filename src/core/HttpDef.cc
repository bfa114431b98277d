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
    // Each kind has a single suffix, compared exactly: "jpg" finds IMAGE_JPEG, while "jpeg" and
    // "JPG" find no row.
    for (const ContentTypeRow& row : k_rows)
    {
        if (suffix == row.suffix)
            return &row;
    }
    return nullptr;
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
    // The media type is the text before the parameters, white space around
    // it aside; its letter case does not matter (RFC 9110, 8.3.1). Compared
    // whole, so "application/json-seq" is not JSON.
    const char* semi = static_cast<const char*>(memchr(text, ';', len));
    StringPiece type =
        StrUtil::trim(StringPiece(text, semi ? static_cast<size_t>(semi - text) : len));
    for (const ContentTypeRow& row : k_rows)
    {
        if (StrUtil::iequals(type, row.mime))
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

}  // namespace morvel
