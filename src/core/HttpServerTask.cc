#include "core/HttpServerTask.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/Timestamp.h"
#include "core/HttpCookie.h"
#include "workflow/HttpUtil.h"
#include "workflow/StringUtil.h"
#include "workflow/WFGlobal.h"

namespace morvel
{

namespace
{

// Longest time a client may ask a connection to idle, in milliseconds.
constexpr int kMaxKeepAliveMs = 300000;

const std::string kContentType = "Content-Type";
const std::string kDate = "Date";
const std::string kTextPlain = "text/plain";

// The reply's Date value. Formatting a date costs more than the rest of
// the headers together, so each thread keeps the text of the last second
// it formatted; time() is the cheap clock read that whole seconds need.
const std::string& http_date_now()
{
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

// Sets key to value unless the map has an entry for it already.
void set_default(std::map<std::string, std::string, MapStringCaseLess>& headers,
                 const std::string& key, const std::string& value)
{
    auto it = headers.lower_bound(key);
    if (it == headers.end() || headers.key_comp()(key, it->first))
        headers.emplace_hint(it, key, value);
}

// Decimal value of a Keep-Alive parameter: what strtol reads, clamped to
// int; text that is no number counts as 0.
long long keep_alive_number(const std::string& value)
{
    long long n = strtoll(value.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return n;
}

}  // namespace

HttpServerTask::HttpServerTask(CommService* service, ProcFunc& proc)
    : WFServerTask<HttpReq, HttpResp>(service, WFGlobal::get_scheduler(), proc),
      req_is_alive_(false),
      req_has_keep_alive_header_(false),
      server(nullptr),
      defaults_on_wire_(false)
{}

SubTask* HttpServerTask::done()
{
    if (!cb_list_.empty())
    {
        if (defaults_on_wire_)
            store_default_headers();
        // By index: a callback may add another, which then runs too.
        for (size_t i = 0; i < cb_list_.size(); ++i)
            cb_list_[i](this);
    }
    // The engine's own step: the task's callback, then the series goes on.
    return WFServerTask<HttpReq, HttpResp>::done();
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

size_t HttpServerTask::get_resp_offset()
{
    // The response is a plain member of the engine task; its offset is
    // fixed by the class layout (no virtual bases are involved).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return offsetof(HttpServerTask, resp);
#pragma GCC diagnostic pop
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
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

void HttpServerTask::handle(int state, int error)
{
    if (state == WFT_STATE_TOREPLY)
    {
        req_is_alive_ = this->req.is_keep_alive();
        if (req_is_alive_ && this->req.has_keep_alive_header())
        {
            protocol::HttpHeaderCursor cursor(&this->req);
            struct protocol::HttpMessageHeader header;
            header.name = "Keep-Alive";
            header.name_len = strlen("Keep-Alive");
            req_has_keep_alive_header_ = cursor.find(&header);
            if (req_has_keep_alive_header_)
                req_keep_alive_.assign(static_cast<const char*>(header.value), header.value_len);
        }
    }
    // The series may run to its end, and the task be deleted, inside this
    // call: nothing may touch the task afterwards.
    WFServerTask<HttpReq, HttpResp>::handle(state, error);
}

void HttpServerTask::apply_keep_alive_header()
{
    bool timeout_seen = false;
    bool max_seen = false;
    for (const std::string& item : StringUtil::split(req_keep_alive_, ','))
    {
        std::vector<std::string> kv = StringUtil::split(item, '=');
        if (kv.size() < 2)
            kv.emplace_back("0");
        std::string key = StringUtil::strip(kv[0]);
        std::string value = StringUtil::strip(kv[1]);
        if (!timeout_seen && strcasecmp(key.c_str(), "timeout") == 0)
        {
            timeout_seen = true;
            long long ms = keep_alive_number(value) * 1000;
            this->keep_alive_timeo = ms > INT_MAX   ? INT_MAX
                                     : ms < INT_MIN ? INT_MIN
                                                    : static_cast<int>(ms);
            if (max_seen)
                break;
        }
        else if (!max_seen && strcasecmp(key.c_str(), "max") == 0)
        {
            max_seen = true;
            if (this->get_seq() >= keep_alive_number(value))
            {
                this->keep_alive_timeo = 0;
                break;
            }
            if (timeout_seen)
                break;
        }
    }
}

CommMessageOut* HttpServerTask::message_out()
{
    HttpResp* resp = &this->resp;
    auto& headers = resp->headers;

    if (headers.empty())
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

    if (!resp->get_http_version())
        resp->set_http_version("HTTP/1.1");

    const char* code = resp->get_status_code();
    if (!code)
        protocol::HttpUtil::set_response_status(resp, 200);
    else if (!resp->get_reason_phrase())
        protocol::HttpUtil::set_response_status(resp, atoi(code));

    if (!resp->is_chunked() && !resp->has_content_length_header())
    {
        // The decimal size, as "%zu" writes it, by division: to_chars reads
        // a digit table whose line is cold by now.
        char buf[24];
        char* p = buf + sizeof buf;
        *--p = '\0';
        size_t n = resp->get_output_body_size();
        do
        {
            *--p = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        resp->add_header_pair("Content-Length", p);
    }

    bool alive = resp->has_connection_header() ? resp->is_keep_alive() : req_is_alive_;
    if (!alive)
        this->keep_alive_timeo = 0;
    else
    {
        if (req_has_keep_alive_header_)
            apply_keep_alive_header();
        if (static_cast<unsigned int>(this->keep_alive_timeo) > kMaxKeepAliveMs)
            this->keep_alive_timeo = kMaxKeepAliveMs;
    }

    if (!resp->has_connection_header())
        resp->add_header_pair("Connection", this->keep_alive_timeo == 0 ? "close" : "Keep-Alive");

    // The engine's own step: its prepare hook, then the response.
    return WFServerTask<HttpReq, HttpResp>::message_out();
}

}  // namespace morvel
