#include "core/HttpServerTask.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/ErrorCode.h"
#include "base/Timestamp.h"
#include "core/Compression.h"
#include "core/Cors.h"
#include "core/HttpCookie.h"
#include "core/detail/Guarded.h"
#include "core/detail/HttpPush.h"
#include "core/detail/SocketPort.h"
#include "core/detail/Vary.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFReplyStream.h"

namespace morvel
{

namespace
{

const std::string kContentType = "Content-Type";
const std::string kDate = "Date";
const std::string kTextPlain = "text/plain";
const std::string kApplicationJson = "application/json";
const StringPiece kOrigin("Origin");
const StringPiece kAcceptEncoding("Accept-Encoding");
const std::string kContentEncoding = "Content-Encoding";
const std::string kContentLength = "Content-Length";
const char kInternalErrorBody[] = "{\"errmsg\":\"Internal Server Error\"}";

// text for one line of standard error: at most size - 1 bytes of it, each
// control byte (line breaks among them) as '?', "..." ending a cut. Writes
// into a fixed buffer: this runs in catch handlers, where the exception may
// be an allocation that failed.
const char* printable(const char* text, size_t len, char* out, size_t size)
{
    size_t n = 0;
    for (; n < len && n + 1 < size; ++n)
    {
        auto c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (n < len && size > 4)
    {
        out[size - 4] = out[size - 3] = out[size - 2] = '.';
        n = size - 1;
    }
    out[n] = '\0';
    return out;
}

// Sets key to value unless the map has an entry for it already.
void set_default(std::map<std::string, std::string, MapStringCaseLess>& headers,
                 const std::string& key, const std::string& value)
{
    auto it = headers.lower_bound(key);
    if (it == headers.end() || headers.key_comp()(key, it->first))
        headers.emplace_hint(it, key, value);
}

}  // namespace

const std::string& HttpServerTask::http_date_now()
{
    // time() is the cheap clock read that whole seconds need.
    thread_local time_t last = -1;
    thread_local std::string text;
    time_t sec = time(nullptr);
    if (sec != last)
    {
        text = Timestamp(static_cast<uint64_t>(sec) * 1000000).to_http_date_str();
        last = sec;
    }
    return text;
}

HttpServerTask::HttpServerTask(CommService* service, ProcFunc& proc)
    : WFHttpServerTaskBase<HttpReq, HttpResp>(service, WFGlobal::get_scheduler(), proc),
      close_flag_(nullptr),
      cors_(nullptr),
      compression_(nullptr),
      stream_(nullptr),
      head_record_(nullptr),
      routed_at_head_(false),
      reply_stream_(nullptr),
      defaults_on_wire_(false),
      failed_(false)
{
    // Both are members of the engine task, built before this body runs.
    this->req.task_ = this;
    this->resp.task_ = this;
}

SubTask* HttpServerTask::done()
{
    // The stream (if any) has ended, and one of the callbacks frees it.
    stream_ = nullptr;
    if (!cb_list_.empty())
    {
        if (defaults_on_wire_)
            store_default_headers();
        // By index: a callback may add another, which then runs too. One
        // that throws is reported; the others run all the same.
        for (size_t i = 0; i < cb_list_.size(); ++i)
        {
            detail::run_guarded(
                [this, i] { cb_list_[i](this); },
                [this](const char* what) { log_exception("completion callback", what); });
        }
    }
    // The engine's own step: the task's callback, then the series goes on.
    return WFHttpServerTaskBase<HttpReq, HttpResp>::done();
}

void HttpServerTask::store_default_headers()
{
    auto& headers = this->resp.headers;
    headers.emplace(kContentType, kTextPlain);
    // The last Date line is the one message_out added.
    protocol::HttpHeaderCursor cursor(&this->resp);
    std::string date, value;
    while (cursor.find(kDate, value))
        date.swap(value);
    headers.emplace(kDate, std::move(date));
    defaults_on_wire_ = false;
}

void HttpServerTask::start_stream(detail::PushTaskCtx* ctx)
{
    stream_ = ctx;
    if (cors_)
        add_cors_headers();
}

WFReplyStream* HttpServerTask::open_stream(size_t capacity, bool sized, uint64_t length)
{
    if (failed_)
    {
        errno = ENOENT;
        return nullptr;
    }
    WFReplyStream* stream =
        sized ? this->open_sized_reply_stream(length, capacity) : this->open_reply_stream(capacity);
    if (stream)
    {
        reply_stream_ = stream;
        compression_ = nullptr;
    }
    return stream;
}

void HttpServerTask::application_failed(const char* where, const char* what)
{
    log_exception(where, what);
    if (this->get_state() == WFT_STATE_TOREPLY)
    {
        failed_ = true;
        // The 500's header block goes out, then the connection closes.
        if (reply_stream_)
            reply_stream_->abort();
    }
    else if (stream_)
        detail::end_push_stream(stream_);
}

void HttpServerTask::head_failed(const char* where, const char* what)
{
    log_exception(where, what);
    failed_ = true;
}

void HttpServerTask::log_exception(const char* where, const char* what) const
{
    const char* method = this->req.get_method();
    const std::string& path = this->req.path_;
    char method_text[32];
    char path_text[512];
    char what_text[512];
    fprintf(stderr, "[MORVEL] Exception in %s : %s %s : %s\n", where,
            printable(method ? method : "", method ? strlen(method) : 0, method_text,
                      sizeof method_text),
            printable(path.data(), path.size(), path_text, sizeof path_text),
            printable(what ? what : "", what ? strlen(what) : 0, what_text, sizeof what_text));
}

void HttpServerTask::internal_error_reply()
{
    // A fresh response: no status, header lines, body or relayed upstream
    // reply of the one the handler filled; user_data stays the
    // application's, for its completion callbacks.
    HttpResp& resp = this->resp;
    void* user_data = resp.user_data;
    resp = HttpResp();
    resp.user_data = user_data;
    resp.set_status(500);
    resp.headers.emplace(kContentType, kApplicationJson);
    resp.append_output_body_nocopy(kInternalErrorBody, sizeof kInternalErrorBody - 1);
}

void HttpServerTask::add_cors_headers()
{
    cors_->add_reply_headers(this->req.header_view(kOrigin), &this->resp);
}

void HttpServerTask::compress_reply()
{
    HttpResp& resp = this->resp;
    // A relayed reply goes out as the upstream coded it; a chunked one is
    // a stream.
    if (resp.upstream_ || resp.is_chunked() || resp.headers.count(kContentEncoding))
        return;
    const char* code = resp.get_status_code();
    int status = code ? atoi(code) : 200;
    if (status < 200 || status == 204 || status == 206 || status == 304)
        return;
    size_t size = resp.get_output_body_size();
    auto type = resp.headers.find(kContentType);
    if (!compression_->eligible(type == resp.headers.end() ? kTextPlain : type->second, size))
        return;
    detail::add_vary(&resp, kAcceptEncoding);
    Coding coding;
    if (!compression_->choose(this->req.header_view(kAcceptEncoding), &coding))
        return;
    // Only memory is coded: a body with a file region goes out as it is.
    // A body of several blocks is joined only now that it will be coded.
    const void* block;
    size_t block_size;
    std::string merged;
    size_t blocks = resp.get_output_body_blocks(&block, &block_size, 1);
    if (blocks == 0 || block_size != size)
    {
        merged.resize(size);
        if (resp.get_output_body_merged(&merged[0], size) != size)
            return;
        block = merged.data();
    }
    auto* out = new std::string;
    add_callback([out](HttpTask*) { delete out; });
    if (compression_->encode(coding, static_cast<const char*>(block), size, out) != StatusOK)
        return;
    resp.clear_output_body();
    resp.append_output_body_nocopy(out->data(), out->size());
    resp.headers[kContentEncoding] = coding_name(coding);
    // One the handler set described the identity body.
    resp.headers.erase(kContentLength);
}

std::string HttpServerTask::peer_addr() const
{
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    char text[128];
    if (this->get_peer_addr(reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return "Unknown";
    if (addr.ss_family == AF_INET)
    {
        auto* sin = reinterpret_cast<const struct sockaddr_in*>(&addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            return text;
    }
    else if (addr.ss_family == AF_INET6)
    {
        auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text))
            return text;
    }
    return "Unknown";
}

unsigned short HttpServerTask::peer_port() const
{
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (this->get_peer_addr(reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return detail::port_of(addr);
}

CommMessageOut* HttpServerTask::message_out()
{
    HttpResp* resp = &this->resp;
    auto& headers = resp->headers;

    if (failed_ || cors_ || compression_ || reply_stream_)
    {
        if (failed_)
            internal_error_reply();
        // The stream frames the body.
        if (reply_stream_)
        {
            headers.erase(kContentLength);
            headers.erase("Transfer-Encoding");
        }
        // After the reset: a failed request's 500 gets them too.
        if (cors_)
            add_cors_headers();
        if (compression_)
            compress_reply();
    }

    if (resp->upstream_)
    {
        // An upstream's reply (HttpResp::Http) brings its own header lines:
        // no default Content-Type, a Date only if it has none. Entries put
        // in the map after the relay replace the lines of their name.
        protocol::HttpHeaderCursor cursor(resp);
        struct protocol::HttpMessageHeader date;
        date.name = kDate.data();
        date.name_len = kDate.size();
        if (!cursor.find(&date))
            resp->add_header_pair(kDate, http_date_now());
        for (const auto& kv : headers)
            resp->set_header_pair(kv.first, kv.second);
    }
    else if (headers.empty())
    {
        // The common case, in map order. The two entries reach the map only
        // if a completion callback may look at it (store_default_headers):
        // building them costs more than the rest of the reply.
        resp->add_header_pair(kContentType, kTextPlain);
        resp->add_header_pair(kDate, http_date_now());
        defaults_on_wire_ = true;
    }
    else
    {
        set_default(headers, kContentType, kTextPlain);
        set_default(headers, kDate, http_date_now());
        for (const auto& kv : headers)
            resp->add_header_pair(kv.first, kv.second);
    }
    for (const HttpCookie& cookie : resp->cookies())
        resp->add_header_pair("Set-Cookie", cookie.dump());

    // The engine's HTTP completion: its prepare hook, status,
    // Content-Length, Connection and the connection's idle time.
    return WFHttpServerTaskBase<HttpReq, HttpResp>::message_out();
}

}  // namespace morvel
