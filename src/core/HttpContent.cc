/*
 * Reads the two kinds of form bodies and collects the parts of a multipart reply. A URL-encoded
 * body is cut up directly in one pass. A multipart body goes through a callback-driven parser:
 * parse_multipart puts a userdata object on its stack, the static callbacks find it through the
 * parser and append fragments to it, and each finished part moves into the Form. A header counts
 * as finished when the next header name starts or the headers end, and a part when its closing
 * delimiter is seen. The encoder only stores what it is given.
 */
#include "core/HttpContent.h"

#include <strings.h>

#include <cstring>

#include "util/StrUtil.h"

namespace morvel
{

// ---- URL-encoded form ------------------------------------------------------

std::map<std::string, std::string> Urlencode::parse_post_kv(const StringPiece& body)
{
    // Example: "a=1=2&a=3&b" gives a -> "1" and b -> "". The second '=' ends the first value, the
    // later a is ignored, and b has no '=' and so an empty value.
    std::map<std::string, std::string> kv;
    for (const StringPiece& item : StrUtil::split_piece<StringPiece>(body, '&'))
    {
        // An empty item and one starting with '=' have an empty key.
        if (item.empty() || item[0] == '=')
            continue;
        const char* eq = static_cast<const char*>(memchr(item.data(), '=', item.size()));
        const char* item_end = item.end();
        std::string key(item.data(), static_cast<size_t>((eq ? eq : item_end) - item.data()));
        // lower_bound answers whether the key is present and also gives the insert position, which
        // the hint below reuses to save a second search.
        auto it = kv.lower_bound(key);
        if (it != kv.end() && it->first == key)
            continue;
        std::string value;
        if (eq)
        {
            const char* v = eq + 1;
            // For an item such as "a=" the length here is 0, so nothing is found and the value
            // stays empty.
            const char* v_end =
                static_cast<const char*>(memchr(v, '=', static_cast<size_t>(item_end - v)));
            value.assign(v, static_cast<size_t>((v_end ? v_end : item_end) - v));
        }
        kv.emplace_hint(it, std::move(key), std::move(value));
    }
    return kv;
}

// ---- Multipart form --------------------------------------------------------

const std::string MultiPartForm::k_default_boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

void multipart_parser_userdata::handle_header()
{
    // A name may arrive in pieces: after "Content-" the call for "Disposition" finds no value yet
    // and returns, so the first piece is kept and the second is appended to it.
    if (header_field.empty() || header_value.empty())
        return;  // still being collected

    if (strcasecmp(header_field.c_str(), "Content-Disposition") == 0)
    {
        // form-data; name="field"; filename="a.txt"
        for (const StringPiece& item : StrUtil::split_piece<StringPiece>(header_value, ';'))
        {
            std::vector<StringPiece> kv =
                StrUtil::split_piece<StringPiece>(StrUtil::trim(item), '=');
            // Skips items that are not a key and a value, such as the leading form-data.
            if (kv.size() != 2)
                continue;

            const StringPiece& key = kv[0];
            // Removes the surrounding quotes, so "field" in quotes becomes field. The pieces only
            // point into header_value, hence the copies made by as_string before it is cleared
            // below.
            StringPiece value = StrUtil::trim_pairs(kv[1], R"(""'')");
            // Only the start of the key is compared: "name " (a blank before
            // '=') is "name", "filename*" is "filename".
            if (key.size() >= 4 && memcmp(key.data(), "name", 4) == 0)
                name = value.as_string();
            else if (key.size() >= 8 && memcmp(key.data(), "filename", 8) == 0)
                filename = value.as_string();
        }
    }

    // Headers other than Content-Disposition are cleared as well, since the callbacks append and
    // the next header must start from empty strings.
    header_field.clear();
    header_value.clear();
}

void multipart_parser_userdata::handle_data()
{
    // Assignment lets the last part with a given name win, unlike parse_post_kv, which keeps the
    // first.
    if (!name.empty())
        (*mp)[name] = std::make_pair(filename, part_data);

    // Without this reset a plain field following a file part would inherit its file name and
    // content.
    name.clear();
    filename.clear();
    part_data.clear();
}

multipart_parser_settings MultiPartForm::make_settings()
{
    // The empty initialiser makes any callback not set below null.
    multipart_parser_settings settings = {};
    settings.on_header_field = header_field_cb;
    settings.on_header_value = header_value_cb;
    settings.on_part_data = part_data_cb;
    settings.on_part_data_begin = part_data_begin_cb;
    settings.on_headers_complete = headers_complete_cb;
    settings.on_part_data_end = part_data_end_cb;
    settings.on_body_end = body_end_cb;
    return settings;
}

const multipart_parser_settings MultiPartForm::settings_ = MultiPartForm::make_settings();

MultiPartForm::MultiPartForm() = default;

// Only the boundary is per object; the settings are static and shared.
MultiPartForm::MultiPartForm(MultiPartForm&& other) noexcept : boundary_(std::move(other.boundary_))
{
}

MultiPartForm& MultiPartForm::operator=(MultiPartForm&& other) noexcept
{
    if (this != &other)
        boundary_ = std::move(other.boundary_);
    return *this;
}

Form MultiPartForm::parse_multipart(const StringPiece& body) const
{
    Form form;
    // Delimiter lines in the body carry two extra dashes: boundary abc is searched for as --abc.
    std::string delimiter = "--" + boundary_;

    multipart_parser* parser = multipart_parser_init(delimiter.c_str(), &settings_);
    if (!parser)
        return form;

    // The userdata must be attached before execute, because every callback fetches it from the
    // parser. It holds a pointer to form, so finished parts land there directly.
    multipart_parser_userdata data;
    data.mp = &form;
    multipart_parser_set_data(parser, &data);
    // The returned count is not examined: if parsing stops early, the form keeps the parts stored
    // so far.
    multipart_parser_execute(parser, body.data(), body.size());
    multipart_parser_free(parser);
    return form;
}

static multipart_parser_userdata* userdata_of(multipart_parser* parser)
{
    return static_cast<multipart_parser_userdata*>(multipart_parser_get_data(parser));
}

int MultiPartForm::header_field_cb(multipart_parser* parser, const char* buf, size_t len)
{
    multipart_parser_userdata* data = userdata_of(parser);
    // On the first header of a part both strings are empty and this does nothing.
    data->handle_header();  // the previous header is complete
    data->state = MP_HEADER_FIELD;
    data->header_field.append(buf, len);
    return 0;
}

int MultiPartForm::header_value_cb(multipart_parser* parser, const char* buf, size_t len)
{
    multipart_parser_userdata* data = userdata_of(parser);
    data->state = MP_HEADER_VALUE;
    data->header_value.append(buf, len);
    return 0;
}

int MultiPartForm::part_data_cb(multipart_parser* parser, const char* buf, size_t len)
{
    multipart_parser_userdata* data = userdata_of(parser);
    data->state = MP_PART_DATA;
    // Content may come in several pieces. Appending by length keeps zero bytes in binary files.
    data->part_data.append(buf, len);
    return 0;
}

int MultiPartForm::part_data_begin_cb(multipart_parser* parser)
{
    userdata_of(parser)->state = MP_PART_DATA_BEGIN;
    return 0;
}

int MultiPartForm::headers_complete_cb(multipart_parser* parser)
{
    multipart_parser_userdata* data = userdata_of(parser);
    // The last header has no following name to trigger its handling, so it is consumed here.
    data->handle_header();
    data->state = MP_HEADERS_COMPLETE;
    return 0;
}

int MultiPartForm::part_data_end_cb(multipart_parser* parser)
{
    multipart_parser_userdata* data = userdata_of(parser);
    data->state = MP_PART_DATA_END;
    // Storing happens only at this event, so a part that is never closed does not reach the form.
    data->handle_data();
    return 0;
}

int MultiPartForm::body_end_cb(multipart_parser* parser)
{
    userdata_of(parser)->state = MP_BODY_END;
    return 0;
}

// ---- Multipart encoder -----------------------------------------------------

MultiPartEncoder::MultiPartEncoder() : boundary_(MultiPartForm::k_default_boundary)
{
}

MultiPartEncoder::~MultiPartEncoder() = default;

void MultiPartEncoder::add_param(const std::string& name, const std::string& value)
{
    // Repeated names are all kept, in the order added.
    params_.emplace_back(name, value);
}

void MultiPartEncoder::add_file(const std::string& file_name, const std::string& file_path)
{
    files_.emplace_back(file_name, file_path);
}

}  // namespace morvel
