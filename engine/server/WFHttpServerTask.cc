#include "workflow/WFHttpServerTask.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "workflow/HttpUtil.h"
#include "workflow/StringUtil.h"
#include "workflow/WFGlobal.h"

namespace protocol
{

namespace
{

// Longest idle time a connection may be kept for, in milliseconds.
constexpr int MAX_KEEP_ALIVE_MS = 300000;

// Decimal value of a Keep-Alive parameter: what strtoll reads, clamped to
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

bool bodiless_status(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Decimal digits of n, written backwards from the end of buf.
const char *decimal(char (&buf)[24], uint64_t n)
{
    char *p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return p;
}

} // namespace

void HttpServerReply::request_received(const HttpRequest& req)
{
    alive_ = req.is_keep_alive();
    head_ = req.reply_without_body();
    // Cleared first, so that a Keep-Alive header stored for an earlier request is not applied to
    // this one.
    has_keep_alive_header_ = false;
    if (alive_ && req.has_keep_alive_header()) {
        HttpHeaderCursor cursor(&req);
        struct HttpMessageHeader header;
        header.name = "Keep-Alive";
        header.name_len = strlen("Keep-Alive");
        has_keep_alive_header_ = cursor.find(&header);
        if (has_keep_alive_header_)
            keep_alive_header_.assign((const char *)header.value, header.value_len);
    }
}

// Only the first timeout and the first max count. With "timeout=5, max=100" and seq 7 the result
// is 5000; at seq 100 it is 0, whatever the timeout says. Without a timeout the keep_alive passed
// in stands.
int HttpServerReply::apply_keep_alive_header(long long seq, int keep_alive) const
{
    bool timeout_seen = false;
    bool max_seen = false;
    for (const std::string& item : StringUtil::split(keep_alive_header_, ',')) {
        std::vector<std::string> kv = StringUtil::split(item, '=');
        // A bare "max" counts as max=0, which closes the connection at any seq from 0 up.
        if (kv.size() < 2)
            kv.emplace_back("0");
        std::string key = StringUtil::strip(kv[0]);
        std::string value = StringUtil::strip(kv[1]);
        if (!timeout_seen && strcasecmp(key.c_str(), "timeout") == 0) {
            timeout_seen = true;
            long long ms = keep_alive_number(value) * 1000;
            keep_alive = ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : (int)ms;
            if (max_seen)
                break;
        } else if (!max_seen && strcasecmp(key.c_str(), "max") == 0) {
            max_seen = true;
            if (seq >= keep_alive_number(value))
                return 0;
            if (timeout_seen)
                break;
        }
    }
    return keep_alive;
}

WFReplyStream::Framing HttpServerReply::stream_framing(const HttpRequest& req, bool sized) const
{
    if (head_)
        return WFReplyStream::FRAMING_NONE;
    if (sized)
        return WFReplyStream::FRAMING_LENGTH;
    const char *version = req.get_http_version();
    if (version && *version)
        return strcmp(version, "HTTP/1.0") == 0 ? WFReplyStream::FRAMING_CLOSE
                                                : WFReplyStream::FRAMING_CHUNKED;
    return alive_ ? WFReplyStream::FRAMING_CHUNKED : WFReplyStream::FRAMING_CLOSE;
}

int HttpServerReply::complete(HttpResponse *resp, long long seq, int keep_alive) const
{
    if (!resp->get_http_version())
        resp->set_known_part(HttpMessage::PART_FIRST, "HTTP/1.1", 8);

    const char *code = resp->get_status_code();
    int status;
    if (!code) {
        HttpUtil::set_response_status(resp, 200);
        status = 200;
    } else {
        status = atoi(code);
        if (!resp->get_reason_phrase())
            HttpUtil::set_response_status(resp, status);
    }

    bool bodiless = bodiless_status(status);
    char digits[24];
    if (stream_) {
        resp->clear_output_body();
        if (head_ || bodiless)
            stream_->drop_body();
        if (stream_sized_) {
            if (!(bodiless && status != 304))
                resp->set_header_pair("Content-Length", decimal(digits, stream_length_));
        } else if (stream_->framing() == WFReplyStream::FRAMING_CLOSE) {
            resp->set_header_pair("Connection", "close");
            keep_alive = 0;
        } else if (!bodiless && !resp->is_chunked())
            resp->add_header_pair("Transfer-Encoding", "chunked");
    } else if (!resp->is_chunked() && !resp->has_content_length_header() &&
               !(bodiless && status != 304)) {
        resp->add_header_pair("Content-Length", decimal(digits, resp->get_output_body_size()));
    }
    resp->set_header_only(head_ || bodiless);

    bool alive = resp->has_connection_header() ? resp->is_keep_alive() : alive_;
    if (!alive)
        keep_alive = 0;
    else {
        if (has_keep_alive_header_)
            keep_alive = apply_keep_alive_header(seq, keep_alive);
        if ((unsigned int)keep_alive > MAX_KEEP_ALIVE_MS)
            keep_alive = MAX_KEEP_ALIVE_MS;
    }

    if (!resp->has_connection_header())
        resp->add_header_pair("Connection", keep_alive == 0 ? "close" : "Keep-Alive");
    return keep_alive;
}

} // namespace protocol

WFHttpServerTask::WFHttpServerTask(CommService *service, process_type& proc) :
    WFHttpServerTaskBase(service, WFGlobal::get_scheduler(), proc)
{
}
