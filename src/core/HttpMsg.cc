#include "core/HttpMsg.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ErrorCode.h"
#include "base/Json.h"
#include "core/HttpServerTask.h"
#include "core/detail/BodyDecoder.h"
#include "core/detail/BodySpool.h"
#include "core/detail/Guarded.h"
#include "core/detail/Vary.h"
#include "util/CodeUtil.h"
#include "util/StrUtil.h"
#include "util/UriUtil.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/json_parser.h"

namespace morvel
{

struct ReqData
{
    std::string body;
    std::map<std::string, std::string> form_kv;
    Form form;
    std::vector<FormPart> parts;
    bool parts_read = false;
    Json json;
    nlohmann::json n_json;
};

namespace
{

// The entry of key in a query, parameter or cookie map. These maps hold a
// handful of entries: a scan that compares lengths first and bytes inline
// is cheaper than the tree walk, each step of which calls memcmp. Keys are
// unique, so both find the same entry.
HttpReq::StrMap::const_iterator find_key(const HttpReq::StrMap& map, const std::string& key)
{
    constexpr size_t kScanMax = 8;
    if (map.size() > kScanMax)
        return map.find(key);
    for (auto it = map.begin(); it != map.end(); ++it)
    {
        const std::string& k = it->first;
        if (k.size() != key.size())
            continue;
        size_t i = 0;
        while (i < k.size() && k[i] == key[i])
            ++i;
        if (i == k.size())
            return it;
    }
    return map.end();
}

// Names longer than the short-string buffer, kept once so that the per-
// request lookups allocate nothing.
const std::string kContentType = "Content-Type";
const std::string kContentEncoding = "Content-Encoding";
const std::string kCookie = "Cookie";
const std::string kApplicationJson = "application/json";

// Bodies up to this size are copied into the message: cheaper than keeping
// a heap string alive until the reply has been written.
constexpr size_t kCopyBodyMax = 256;

// Builds the nlohmann value of one JSON text like nlohmann's own parser
// (strict: one text, optionally surrounded by white space, nothing after
// it), but stops at the first array or object nested deeper than the
// engine's JSON parser allows: nlohmann's dump() recurses once per level,
// so an unbounded document echoed back in a reply would exhaust the stack.
// Names are hidden, not overridden: sax_parse calls through the static type.
class DepthLimitedDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json>
{
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    explicit DepthLimitedDom(nlohmann::json& root) : Base(root, false) {}

    bool start_object(std::size_t elements)
    {
        return ++depth_ <= JSON_DEPTH_LIMIT && Base::start_object(elements);
    }
    bool end_object()
    {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t elements)
    {
        return ++depth_ <= JSON_DEPTH_LIMIT && Base::start_array(elements);
    }
    bool end_array()
    {
        --depth_;
        return Base::end_array();
    }

private:
    int depth_ = 0;
};

// The boundary parameter of a multipart Content-Type value, its name in any
// letter case as every parameter name (RFC 9110, 5.6.6): a quoted value
// ends at its closing quote, an unquoted one at the first ';' or white
// space, so later parameters never become part of it.
std::string boundary_of(const char* content_type)
{
    const char* p = strcasestr(content_type, "boundary=");
    if (!p)
        return std::string();
    p += strlen("boundary=");
    if (*p == '"' || *p == '\'')
    {
        const char* close = strchr(p + 1, *p);
        if (close)
            return std::string(p + 1, close);
    }
    const char* end = p;
    while (*end && *end != ';' && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n')
        ++end;
    return std::string(p, end);
}

}  // namespace

// ---- HttpReq ---------------------------------------------------------------

HttpReq::HttpReq()
    : content_type_(CONTENT_TYPE_NONE), headers_filled_(false), req_data_(nullptr), task_(nullptr)
{
}

HttpReq::HttpReq(protocol::HttpRequest&& base)
    : protocol::HttpRequest(std::move(base)),
      content_type_(CONTENT_TYPE_NONE),
      headers_filled_(false),
      req_data_(nullptr),
      task_(nullptr)
{
}

HttpReq::HttpReq(HttpReq&& other)
    : protocol::HttpRequest(std::move(other)),
      content_type_(other.content_type_),
      headers_filled_(other.headers_filled_),
      req_data_(other.req_data_),
      route_match_path_(std::move(other.route_match_path_)),
      route_full_path_(std::move(other.route_full_path_)),
      route_params_(std::move(other.route_params_)),
      query_params_(std::move(other.query_params_)),
      cookies_(std::move(other.cookies_)),
      multi_part_(std::move(other.multi_part_)),
      headers_(std::move(other.headers_)),
      task_(nullptr),
      path_(std::move(other.path_)),
      spool_(std::move(other.spool_)),
      stream_(std::move(other.stream_))
{
    other.req_data_ = nullptr;
}

HttpReq& HttpReq::operator=(HttpReq&& other)
{
    if (this == &other)
        return *this;
    protocol::HttpRequest::operator=(std::move(other));
    content_type_ = other.content_type_;
    delete req_data_;
    req_data_ = other.req_data_;
    other.req_data_ = nullptr;
    route_match_path_ = std::move(other.route_match_path_);
    route_full_path_ = std::move(other.route_full_path_);
    route_params_ = std::move(other.route_params_);
    query_params_ = std::move(other.query_params_);
    cookies_ = std::move(other.cookies_);
    multi_part_ = std::move(other.multi_part_);
    headers_ = std::move(other.headers_);
    headers_filled_ = other.headers_filled_;
    path_ = std::move(other.path_);
    spool_ = std::move(other.spool_);
    stream_ = std::move(other.stream_);
    return *this;
}

HttpReq::~HttpReq()
{
    // The sink goes with the members, before the message: a body cut short
    // is reported by the sink's own destructor instead.
    set_body_sink(nullptr);
    delete req_data_;
}

ReqData* HttpReq::data() const
{
    if (!req_data_)
        req_data_ = new ReqData;
    return req_data_;
}

void HttpReq::fill_header_map() const
{
    if (headers_filled_)
        return;
    headers_filled_ = true;
    protocol::HttpHeaderCursor cursor(this);
    struct protocol::HttpMessageHeader header;
    while (cursor.next(&header))
    {
        auto it =
            headers_
                .try_emplace(std::string(static_cast<const char*>(header.name), header.name_len))
                .first;
        it->second.emplace_back(static_cast<const char*>(header.value), header.value_len);
    }
}

void HttpReq::fill_content_type()
{
    fill_content_type(header_view(kContentType));
}

void HttpReq::fill_content_type(const StringPiece& value)
{
    content_type_ = ContentType::to_enum(value.data(), value.size());
    if (content_type_ != MULTIPART_FORM_DATA)
        return;
    // Only a multipart form needs the value as text, for its boundary.
    std::string text(value.data(), value.size());
    if (!strcasestr(text.c_str(), "boundary="))
        return;
    multi_part_.set_boundary(boundary_of(text.c_str()));
}

StringPiece HttpReq::header_view(const StringPiece& name) const
{
    StringPiece value;
    header_views(&name, &value, 1);
    return value;
}

void HttpReq::header_views(const StringPiece names[], StringPiece values[], size_t n) const
{
    size_t missing = n;
    for (size_t i = 0; i < n; ++i)
        values[i] = StringPiece();
    protocol::HttpHeaderCursor cursor(this);
    struct protocol::HttpMessageHeader line;
    while (missing > 0 && cursor.next(&line))
    {
        StringPiece name(line.name, line.name_len);
        for (size_t i = 0; i < n; ++i)
        {
            if (values[i].data() == nullptr && StrUtil::iequals(name, names[i]))
            {
                // An empty value still counts as found: only the first line
                // of a name is read.
                const char* value = line.value_len ? static_cast<const char*>(line.value) : "";
                values[i] = StringPiece(value, line.value_len);
                --missing;
            }
        }
    }
}

ParsedURI HttpReq::target_uri() const
{
    protocol::HttpMessageHeader line;
    StringPiece host;
    if (get_first_header(KNOWN_HOST, &line))
        host = StringPiece(line.value, line.value_len);
    ParsedURI uri;
    UriUtil::parse_target(host, get_request_uri(), uri);
    return uri;
}

const std::string& HttpReq::header(const std::string& key) const
{
    fill_header_map();
    auto it = headers_.find(key);
    if (it == headers_.end() || it->second.empty())
        return string_not_found;
    return it->second.front();
}

bool HttpReq::has_header(const std::string& key) const
{
    fill_header_map();
    return headers_.count(key) > 0;
}

const std::string& HttpReq::param(const std::string& key) const
{
    auto it = find_key(route_params_, key);
    return it == route_params_.end() ? string_not_found : it->second;
}

bool HttpReq::has_param(const std::string& key) const
{
    return find_key(route_params_, key) != route_params_.end();
}

const std::string& HttpReq::query(const std::string& key) const
{
    auto it = find_key(query_params_, key);
    return it == query_params_.end() ? string_not_found : it->second;
}

const std::string& HttpReq::default_query(const std::string& key,
                                          const std::string& default_val) const
{
    auto it = find_key(query_params_, key);
    return it == query_params_.end() ? default_val : it->second;
}

bool HttpReq::has_query(const std::string& key) const
{
    return find_key(query_params_, key) != query_params_.end();
}

const HttpReq::StrMap& HttpReq::cookies() const
{
    if (!cookies_.empty())
        return cookies_;
    if (!has_header(kCookie))
        return cookies_;
    cookies_ = HttpCookie::split(header(kCookie));
    return cookies_;
}

const std::string& HttpReq::cookie(const std::string& key) const
{
    if (cookies_.empty())
        cookies();
    auto it = find_key(cookies_, key);
    return it == cookies_.end() ? string_not_found : it->second;
}

StringPiece HttpReq::coding() const
{
    StringPiece value = header_view(StringPiece(kContentEncoding));
    // "identity" alone (any case) leaves the body as it is.
    StringPiece trimmed = StrUtil::trim(value);
    if (trimmed.empty() || StrUtil::iequals(trimmed, StringPiece("identity")))
        return StringPiece();
    return value;
}

std::string& HttpReq::body() const
{
    ReqData* d = data();
    if (!d->body.empty())
        return d->body;
    StringPiece codings = coding();
    if (spool_ && !spool_->spilled() && codings.empty())
        return spool_->memory();
    if (spool_ && codings.empty())
    {
        // One read of the file into the string: the copy this call costs.
        std::string& out = d->body;
        out.reserve(static_cast<size_t>(spool_->size()));
        if (spool_->read([&out](const char* p, size_t n) {
                out.append(p, n);
                return 0;
            }) != 0)
            out.clear();
        return out;
    }
    if (stream_)
        return d->body;

    std::string content;
    if (!spool_)
        content = protocol::HttpUtil::decode_chunked_body(this);
    if (codings.empty())
    {
        d->body = std::move(content);
        return d->body;
    }
    // A small body on the wire can decode to gigabytes: the request's own
    // limits bound what it may decode to (the spool has checked that as it
    // arrived). A body that does not decode is given as received.
    if (read_body([d](const StringPiece& piece) {
            d->body.append(piece.data(), piece.size());
            return 0;
        }) != 0)
    {
        d->body.clear();
        if (spool_)
        {
            spool_->read([d](const char* p, size_t n) {
                d->body.append(p, n);
                return 0;
            });
        }
        else
            d->body = std::move(content);
    }
    return d->body;
}

HttpReq::BodyFile HttpReq::body_file() const
{
    if (spool_)
        return BodyFile{spool_->fd(), spool_->size()};
    if (stream_)
        return BodyFile{-1, 0};
    const void* bytes;
    size_t size;
    if (!get_parsed_body(&bytes, &size))
        size = 0;
    if (is_chunked())
        size = protocol::HttpUtil::decode_chunked_body(this).size();
    return BodyFile{-1, size};
}

int HttpReq::read_sent_body(const BodyPieceFunc& piece) const
{
    auto each = [&piece](const char* p, size_t n) { return piece(StringPiece(p, n)); };
    if (spool_)
        return spool_->read(each);
    if (stream_)
        return 0;
    std::string kept = protocol::HttpUtil::decode_chunked_body(this);
    return kept.empty() ? 0 : each(kept.data(), kept.size());
}

int HttpReq::read_body(const BodyPieceFunc& piece) const
{
    StringPiece codings = coding();
    if (codings.empty())
        return read_sent_body(piece);

    size_t cap = std::min(get_size_limit(), get_body_limit());
    detail::BodyDecoder decoder(codings, cap);
    if (decoder.result() != detail::BodyDecoder::OK)
        return -1;
    int stopped = 0;
    detail::BodyDecoder::Sink sink = [&piece, &stopped](const char* p, size_t n) {
        stopped = piece(StringPiece(p, n));
        return stopped;
    };
    int ret = read_sent_body([&decoder, &sink](const StringPiece& p) {
        return decoder.feed(p.data(), p.size(), sink) == detail::BodyDecoder::OK ? 0 : -1;
    });
    if (ret == 0 && decoder.finish(sink) != detail::BodyDecoder::OK)
        ret = -1;
    return stopped ? stopped : ret;
}

template <>
Json& HttpReq::json<Json>() const
{
    ReqData* d = data();
    if (content_type_ == APPLICATION_JSON && d->json.empty())
        d->json = Json::parse(body());
    return d->json;
}

template <>
nlohmann::json& HttpReq::json<nlohmann::json>() const
{
    ReqData* d = data();
    if (content_type_ == APPLICATION_JSON && d->n_json.empty())
    {
        // The acceptance check and the parse in one pass: a body that is not
        // exactly one JSON text, or nests deeper than JSON_DEPTH_LIMIT,
        // leaves the cached value null.
        nlohmann::json value;
        DepthLimitedDom dom(value);
        if (nlohmann::json::sax_parse(body(), &dom))
            d->n_json = std::move(value);
    }
    return d->n_json;
}

HttpReq::StrMap& HttpReq::form_kv() const
{
    ReqData* d = data();
    if (content_type_ == APPLICATION_URLENCODED && d->form_kv.empty())
        d->form_kv = Urlencode::parse_post_kv(body());
    return d->form_kv;
}

Form& HttpReq::form() const
{
    ReqData* d = data();
    if (content_type_ == MULTIPART_FORM_DATA && d->form.empty())
    {
        // Every part in memory and no limits, as the map has always been;
        // the body is read in pieces, never as one string.
        MultiPartReader reader(multi_part_.boundary(), std::string(), MultiPartLimits::none());
        read_multipart(&reader);
        d->form = reader.to_form();
    }
    return d->form;
}

void HttpReq::read_multipart(MultiPartReader* reader) const
{
    if (read_body([reader](const StringPiece& piece) {
            return reader->feed(piece.data(), piece.size()) == MultiPartReader::OK ? 0 : 1;
        }) == 0)
        reader->finish();
}

const std::vector<FormPart>& HttpReq::form_parts() const
{
    ReqData* d = data();
    if (content_type_ == MULTIPART_FORM_DATA && !d->parts_read)
    {
        d->parts_read = true;
        MultiPartReader reader(multi_part_.boundary(), spool_ ? spool_->dir() : std::string());
        read_multipart(&reader);
        d->parts = std::move(reader.parts());
    }
    return d->parts;
}

// ---- HttpResp --------------------------------------------------------------

HttpResp::HttpResp() : user_data(nullptr), task_(nullptr)
{
}

HttpResp::HttpResp(protocol::HttpResponse&& base)
    : protocol::HttpResponse(std::move(base)), user_data(nullptr), task_(nullptr)
{
}

HttpResp::HttpResp(HttpResp&& other)
    : protocol::HttpResponse(std::move(other)),
      headers(std::move(other.headers)),
      user_data(other.user_data),
      cookies_(std::move(other.cookies_)),
      task_(nullptr),
      upstream_(std::move(other.upstream_))
{
    other.headers.clear();
    other.user_data = nullptr;
    other.cookies_.clear();
}

HttpResp& HttpResp::operator=(HttpResp&& other)
{
    if (this == &other)
        return *this;
    protocol::HttpResponse::operator=(std::move(other));
    headers = std::move(other.headers);
    user_data = other.user_data;
    cookies_ = std::move(other.cookies_);
    upstream_ = std::move(other.upstream_);
    other.headers.clear();
    other.user_data = nullptr;
    other.cookies_.clear();
    return *this;
}

HttpResp::~HttpResp() = default;

void HttpResp::set_status(int status_code)
{
    protocol::HttpUtil::set_response_status(this, status_code);
}

int HttpResp::compress(const std::string* data, std::string* compress_data)
{
    auto it = headers.find(kContentEncoding);
    if (it == headers.end())
        return StatusNoComrpess;
    if (it->second.find("gzip") != std::string::npos)
        return Compressor::gzip(data, compress_data);
    return StatusCompressNotSupport;
}

void HttpResp::String(const std::string& str)
{
    if (headers.find(kContentEncoding) == headers.end())
    {
        append_output_body(str);
        return;
    }
    auto* out = new std::string;
    if (compress(&str, out) == StatusOK)
        append_output_body_nocopy(out->data(), out->size());
    else
        append_output_body(str);
    task_of(this)->add_callback([out](HttpTask*) { delete out; });
}

void HttpResp::String(std::string&& str)
{
    if (str.size() <= kCopyBodyMax && headers.find(kContentEncoding) == headers.end())
    {
        append_output_body(str);
        str.clear();
        return;
    }
    auto* out = new std::string;
    if (compress(&str, out) != StatusOK)
        *out = std::move(str);
    append_output_body_nocopy(out->data(), out->size());
    task_of(this)->add_callback([out](HttpTask*) { delete out; });
}

void HttpResp::Json(const ::morvel::Json& json)
{
    headers[kContentType] = kApplicationJson;
    String(json.dump());
}

void HttpResp::Json(const nlohmann::json& json)
{
    headers[kContentType] = kApplicationJson;
    // nlohmann refuses text that is not UTF-8 (a message built from request
    // bytes can hold such); the replacement character stands in for each
    // bad sequence instead of an exception.
    String(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HttpResp::Json(const std::string& str)
{
    if (!::morvel::Json::parse(str).is_valid())
    {
        Error(StatusJsonInvalid);
        return;
    }
    headers[kContentType] = kApplicationJson;
    String(str);
}

void HttpResp::File(const std::string& path)
{
    File(path, 0, -1);
}

void HttpResp::File(const std::string& path, int64_t start)
{
    File(path, start, -1);
}

void HttpResp::File(const std::string& path, int64_t start, int64_t end)
{
    int code =
        HttpFile::send_file(path, static_cast<size_t>(start), static_cast<size_t>(end), this);
    if (code != StatusOK)
        Error(code);
}

void HttpResp::Save(const std::string& file_dst, const std::string& content)
{
    HttpFile::save_file(file_dst, content, this);
}

void HttpResp::Save(const std::string& file_dst, std::string&& content)
{
    HttpFile::save_file(file_dst, std::move(content), this);
}

void HttpResp::Save(const std::string& file_dst, const std::string& content,
                    const std::string& notify_msg)
{
    HttpFile::save_file(file_dst, content, this, notify_msg);
}

void HttpResp::Save(const std::string& file_dst, std::string&& content,
                    const std::string& notify_msg)
{
    HttpFile::save_file(file_dst, std::move(content), this, notify_msg);
}

void HttpResp::Save(const std::string& file_dst, const std::string& content,
                    const HttpFile::FileIOArgsFunc& func)
{
    HttpFile::save_file(file_dst, content, this, func);
}

void HttpResp::Save(const std::string& file_dst, std::string&& content,
                    const HttpFile::FileIOArgsFunc& func)
{
    HttpFile::save_file(file_dst, std::move(content), this, func);
}

void HttpResp::Save(const std::string& file_dst, const HttpReq* req)
{
    HttpFile::save_body(file_dst, req, this, std::string());
}

void HttpResp::Save(const std::string& file_dst, const HttpReq* req, const std::string& notify_msg)
{
    HttpFile::save_body(file_dst, req, this, notify_msg);
}

void HttpResp::add_task(SubTask* task)
{
    series_of(task_of(this))->push_back(task);
}

// The closure keeps its own copy of func and ignores the timer's state:
// func runs whether the timer expired or was ended early.
void HttpResp::Timer(unsigned int microseconds, const TimerFunc& func)
{
    HttpServerTask* task = task_of(this);
    add_task(WFTaskFactory::create_timer_task(microseconds, [func, task](WFTimerTask*) {
        detail::run_for_request(task, "timer function", func);
    }));
}

void HttpResp::Timer(time_t seconds, long nanoseconds, const TimerFunc& func)
{
    HttpServerTask* task = task_of(this);
    add_task(WFTaskFactory::create_timer_task(seconds, nanoseconds, [func, task](WFTimerTask*) {
        detail::run_for_request(task, "timer function", func);
    }));
}

void HttpResp::Error(int error_code)
{
    Error(error_code, std::string());
}

void HttpResp::Error(int error_code, const std::string& errmsg)
{
    headers[kContentType] = kApplicationJson;
    if (error_code == StatusRouteVerbNotImplment)
        set_status(405);
    else if (error_code == StatusNotFound || error_code == StatusRouteNotFound)
        set_status(404);
    else
        set_status(503);

    std::string text = error_code_to_str(error_code);
    if (!errmsg.empty())
    {
        text += " : ";
        text += errmsg;
    }
    if (CodeUtil::is_url_encode(errmsg))
        text = CodeUtil::url_decode(text);

    nlohmann::json js;
    js["errmsg"] = std::move(text);
    this->Json(js);
}

void HttpResp::set_compress(const Compress& compress)
{
    auto it = headers.find(kContentEncoding);
    bool coded = it != headers.end() && it->second.find("gzip") != std::string::npos;
    headers[kContentEncoding] = compress_method_to_str(compress);
    // The body depends on the request's Accept-Encoding as far as caches
    // can tell (RFC 9110 12.5.5).
    detail::add_vary(this, StringPiece("Accept-Encoding"));
    // Text appended before becomes the first gzip member, so that the body
    // decodes whole; a body with a file region stays as it is.
    size_t size = get_output_body_size();
    if (coded || compress != Compress::GZIP || size == 0)
        return;
    std::string plain(size, '\0');
    if (get_output_body_merged(&plain[0], size) != size)
        return;
    auto* out = new std::string;
    task_of(this)->add_callback([out](HttpTask*) { delete out; });
    if (Compressor::gzip(&plain, out) != StatusOK)
        return;
    clear_output_body();
    append_output_body_nocopy(out->data(), out->size());
}

int HttpResp::get_state() const
{
    return task_of(this)->get_state();
}

int HttpResp::get_error() const
{
    return task_of(this)->get_error();
}

void HttpResp::add_header(const std::string& key, const std::string& value)
{
    headers[key] = value;
}

}  // namespace morvel
