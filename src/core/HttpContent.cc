#include "core/HttpContent.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/detail/TempFile.h"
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

namespace
{

// File bytes are written in blocks of about this size.
constexpr size_t k_file_block = 64 * 1024;

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// A Content-Disposition value: "form-data; name="field"; filename="a.txt"".
// Parameters are cut at ';' outside quotes; a quoted value runs to the next
// quote, taken as it is (browsers send a quote in a name as %22 and a
// backslash as itself); an unquoted one is trimmed, with one pair of
// apostrophes around it removed. Names compare in any case.
void read_disposition(const std::string& value, FormPart* part)
{
    size_t i = value.find(';');
    while (i != std::string::npos && i < value.size())
    {
        ++i;  // past ';'
        size_t key_end = i;
        while (key_end < value.size() && value[key_end] != '=' && value[key_end] != ';')
            ++key_end;
        StringPiece key = StrUtil::trim(StringPiece(value.data() + i, key_end - i));
        if (key_end == value.size() || value[key_end] == ';')
        {
            i = key_end;
            continue;  // a parameter without a value
        }
        size_t v = key_end + 1;
        while (v < value.size() && is_ows(value[v]))
            ++v;
        std::string param;
        if (v < value.size() && value[v] == '"')
        {
            size_t close = value.find('"', v + 1);
            size_t stop = close == std::string::npos ? value.size() : close;
            param.assign(value, v + 1, stop - v - 1);
            i = close == std::string::npos ? std::string::npos : value.find(';', close);
        }
        else
        {
            size_t stop = value.find(';', v);
            size_t n = (stop == std::string::npos ? value.size() : stop) - v;
            param = StrUtil::trim_pairs(StrUtil::trim(StringPiece(value.data() + v, n)), "''")
                        .as_string();
            i = stop;
        }
        if (StrUtil::iequals(key, "name"))
            part->name = std::move(param);
        else if (StrUtil::iequals(key, "filename") || StrUtil::iequals(key, "filename*"))
        {
            part->filename = std::move(param);
            part->is_file = true;
        }
    }
}

}  // namespace

// ---- FormPart --------------------------------------------------------------

FormPart::FormPart(FormPart&& other) noexcept
    : name(std::move(other.name)),
      filename(std::move(other.filename)),
      is_file(other.is_file),
      headers(std::move(other.headers)),
      text(std::move(other.text)),
      fd(other.fd),
      size(other.size)
{
    other.fd = -1;
    other.size = 0;
}

FormPart& FormPart::operator=(FormPart&& other) noexcept
{
    if (this != &other)
    {
        if (fd >= 0)
            close(fd);
        name = std::move(other.name);
        filename = std::move(other.filename);
        is_file = other.is_file;
        headers = std::move(other.headers);
        text = std::move(other.text);
        fd = other.fd;
        size = other.size;
        other.fd = -1;
        other.size = 0;
    }
    return *this;
}

FormPart::~FormPart()
{
    if (fd >= 0)
        close(fd);
}

const std::string* FormPart::header(const StringPiece& header_name) const
{
    for (const auto& h : headers)
        if (StrUtil::iequals(h.first, header_name))
            return &h.second;
    return nullptr;
}

int FormPart::content(std::string* out) const
{
    if (fd < 0)
    {
        *out = text;
        return 0;
    }
    return detail::read_range(fd, 0, static_cast<size_t>(size), out);
}

// ---- MultiPartReader -------------------------------------------------------

MultiPartLimits MultiPartLimits::none()
{
    MultiPartLimits limits;
    limits.max_parts = SIZE_MAX;
    limits.max_header_bytes = SIZE_MAX;
    limits.max_memory_bytes = SIZE_MAX;
    limits.max_body_bytes = UINT64_MAX;
    return limits;
}

// The parser's callbacks; a non-zero return stops the parse, with the
// reader's result set.
struct MultiPartReader::Callbacks
{
    static MultiPartReader* reader(multipart_parser* p)
    {
        return static_cast<MultiPartReader*>(multipart_parser_get_data(p));
    }

    static int part_begin(multipart_parser* p)
    {
        MultiPartReader* r = reader(p);
        if (r->parts_.size() >= r->limits_.max_parts)
            return r->fail(TOO_MANY_PARTS);
        r->current_ = FormPart();
        return 0;
    }

    static int header_field(multipart_parser* p, const char* at, size_t len)
    {
        MultiPartReader* r = reader(p);
        if (r->keep(len) != 0)
            return 1;
        r->field_.append(at, len);
        return 0;
    }

    static int header_value(multipart_parser* p, const char* at, size_t len)
    {
        MultiPartReader* r = reader(p);
        if (r->keep(len) != 0)
            return 1;
        r->value_.append(at, len);
        return 0;
    }

    static int header_end(multipart_parser* p)
    {
        MultiPartReader* r = reader(p);
        if (StrUtil::iequals(r->field_, "Content-Disposition"))
            read_disposition(r->value_, &r->current_);
        r->current_.headers.emplace_back(std::move(r->field_), std::move(r->value_));
        r->field_.clear();
        r->value_.clear();
        return 0;
    }

    static int headers_complete(multipart_parser* p)
    {
        MultiPartReader* r = reader(p);
        if (!r->current_.is_file || r->dir_.empty())
            return 0;
        r->current_.fd = detail::open_temp_file(r->dir_);
        if (r->current_.fd < 0)
        {
            r->file_errno_ = errno;
            return r->fail(FILE_ERROR);
        }
        return 0;
    }

    static int part_data(multipart_parser* p, const char* at, size_t len)
    {
        MultiPartReader* r = reader(p);
        FormPart& part = r->current_;
        part.size += len;
        if (part.fd >= 0)
        {
            if (r->pending_.size() + len < k_file_block)
            {
                r->pending_.append(at, len);
                return 0;
            }
            // A large piece is written from the caller's buffer as it is.
            if (r->flush_file() != 0 || r->write_file(at, len) != 0)
                return 1;
            return 0;
        }
        if (r->keep(len) != 0)
            return 1;
        part.text.append(at, len);
        return 0;
    }

    static int part_end(multipart_parser* p)
    {
        MultiPartReader* r = reader(p);
        if (r->flush_file() != 0)
            return 1;
        r->parts_.push_back(std::move(r->current_));
        r->current_ = FormPart();
        return 0;
    }

    static int body_end(multipart_parser* p)
    {
        reader(p)->ended_ = true;
        return 0;
    }

    static const multipart_parser_settings settings;
};

const multipart_parser_settings MultiPartReader::Callbacks::settings = {
    header_field,     header_value, part_data, part_begin,
    headers_complete, part_end,     body_end,  header_end,
};

MultiPartReader::MultiPartReader(const std::string& boundary, const std::string& dir,
                                 const MultiPartLimits& limits)
    : dir_(dir), limits_(limits)
{
    // An empty boundary is taken as it is (delimiters of "--" alone), as
    // a Content-Type without one has always been read.
    parser_ = multipart_parser_init(("--" + boundary).c_str(), &Callbacks::settings);
    if (!parser_)
        throw std::bad_alloc();
    parser_->header_limit = limits_.max_header_bytes;
    multipart_parser_set_data(parser_, this);
}

MultiPartReader::~MultiPartReader()
{
    multipart_parser_free(parser_);
}

MultiPartReader::Result MultiPartReader::feed(const char* data, size_t size)
{
    if (result_ != OK || size == 0)
        return result_;
    fed_ += size;
    if (fed_ > limits_.max_body_bytes)
        return fail(BODY_TOO_LARGE);
    size_t taken = multipart_parser_execute(parser_, data, size);
    if (taken != size && result_ == OK)
        fail(parser_->header_bytes > parser_->header_limit ? HEADERS_TOO_LARGE : MALFORMED);
    return result_;
}

MultiPartReader::Result MultiPartReader::finish()
{
    if (result_ == OK && !ended_)
        fail(INCOMPLETE);
    return result_;
}

MultiPartReader::Result MultiPartReader::fail(Result result)
{
    if (result_ == OK)
        result_ = result;
    current_ = FormPart();
    pending_.clear();
    return result_;
}

int MultiPartReader::keep(size_t size)
{
    if (size > limits_.max_memory_bytes - memory_)
    {
        fail(MEMORY_TOO_LARGE);
        return 1;
    }
    memory_ += size;
    return 0;
}

int MultiPartReader::flush_file()
{
    if (pending_.empty())
        return 0;
    if (write_file(pending_.data(), pending_.size()) != 0)
        return 1;
    pending_.clear();
    return 0;
}

int MultiPartReader::write_file(const char* data, size_t size)
{
    if (detail::write_all(current_.fd, data, size) == 0)
        return 0;
    file_errno_ = errno;
    fail(FILE_ERROR);
    return 1;
}

Form MultiPartReader::to_form() const
{
    Form form;
    for (const FormPart& part : parts_)
    {
        if (part.name.empty())
            continue;
        std::string content;
        if (part.content(&content) != 0)
            content.clear();
        form[part.name] = std::make_pair(part.filename, std::move(content));
    }
    return form;
}

const char* MultiPartReader::describe(Result result)
{
    switch (result)
    {
    case OK:
        return "ok";
    case MALFORMED:
        return "malformed multipart body";
    case INCOMPLETE:
        return "multipart body ends before its closing delimiter";
    case TOO_MANY_PARTS:
        return "too many parts in multipart body";
    case HEADERS_TOO_LARGE:
        return "multipart part headers too large";
    case MEMORY_TOO_LARGE:
        return "multipart form fields too large";
    case BODY_TOO_LARGE:
        return "multipart body too large";
    case FILE_ERROR:
        return "cannot write multipart file part";
    }
    return "unknown result";
}

// ---- MultiPartForm ---------------------------------------------------------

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
    MultiPartReader reader(boundary_, std::string(), MultiPartLimits::none());
    reader.feed(body.data(), body.size());
    return reader.to_form();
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
