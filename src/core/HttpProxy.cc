// Reverse proxy: HttpResp::Http forwards the request through an engine HTTP
// client task and relays the upstream's reply as it arrives: its head
// becomes the response's when it has come, and the response goes out at
// once (the server task's series waits for that head, not for the body);
// the body follows through the server task's reply stream, the upstream
// read held while the client's queue is full. Memory per request is the
// stream's queue and at most one read's worth kept beside it, whatever the
// body's size.
//
// Neither message is moved across as a whole. The engine message keeps the
// flags its header lines set (keep-alive, Connection seen, chunked, length
// seen) even when the lines are erased, and those flags decide what the
// client task and the reply finalisation add. So the outbound request is
// the client task's own, filled with the forwarded lines, and the relayed
// reply is a fresh response with the upstream's status and kept lines.
// The request body goes up piece by piece through the client task's body
// source: from the request's spool (memory, or its spilled file read a
// block at a time) once the body is in, or, from a streaming route, as it
// arrives, each piece held until the upstream connection has taken it.

#include "core/detail/HttpProxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/ErrorCode.h"
#include "core/HttpMsg.h"
#include "core/HttpProxy.h"
#include "core/HttpServerTask.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFReplyStream.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

namespace morvel
{
namespace detail
{

namespace
{

using protocol::HttpMessageHeader;

// Names (and lengths) listed in a message's Connection lines.
using Tokens = std::vector<std::pair<const char*, size_t>>;

bool name_is(const HttpMessageHeader& h, const char* name, size_t len)
{
    return h.name_len == len && strncasecmp(static_cast<const char*>(h.name), name, len) == 0;
}

template <size_t N>
bool name_is(const HttpMessageHeader& h, const char (&name)[N])
{
    return name_is(h, name, N - 1);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

template <size_t N>
bool is_token(const char* p, size_t len, const char (&word)[N])
{
    return len == N - 1 && strncasecmp(p, word, len) == 0;
}

// Every token of every Connection line: comma-separated, blanks around
// them dropped. The pointers are into msg, valid while it is unchanged.
Tokens connection_tokens(const protocol::HttpMessage* msg)
{
    Tokens tokens;
    protocol::HttpHeaderCursor cursor(msg);
    HttpMessageHeader h;
    h.name = "Connection";
    h.name_len = strlen("Connection");
    while (cursor.find(&h))
    {
        const char* p = static_cast<const char*>(h.value);
        const char* end = p + h.value_len;
        while (p < end)
        {
            const char* comma = static_cast<const char*>(memchr(p, ',', end - p));
            const char* stop = comma ? comma : end;
            const char* b = p;
            const char* e = stop;
            while (b < e && is_space(*b))
                ++b;
            while (e > b && is_space(e[-1]))
                --e;
            // "close" names no header, "keep-alive" one dropped anyway:
            // the common values leave the list empty.
            if (e > b && !is_token(b, e - b, "close") && !is_token(b, e - b, "keep-alive"))
                tokens.emplace_back(b, e - b);
            p = stop + 1;
        }
    }
    return tokens;
}

// Headers that concern one connection only (RFC 9110, section 7.6.1): the
// fixed ones and those the message's Connection lines name.
bool is_hop_by_hop(const HttpMessageHeader& h, const Tokens& named)
{
    if (name_is(h, "Connection") || name_is(h, "Keep-Alive") || name_is(h, "Proxy-Connection") ||
        name_is(h, "TE") || name_is(h, "Trailer") || name_is(h, "Upgrade"))
        return true;
    for (const auto& t : named)
    {
        if (name_is(h, t.first, t.second))
            return true;
    }
    return false;
}

bool has_line(const protocol::HttpMessage* msg, const char* name)
{
    protocol::HttpHeaderCursor cursor(msg);
    HttpMessageHeader h;
    h.name = name;
    h.name_len = strlen(name);
    return cursor.find(&h);
}

bool starts_with_nocase(const std::string& s, const char* prefix)
{
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The transfer codings of a joined Transfer-Encoding value besides a final
// "chunked", which the relay undoes (blanks around the items dropped).
std::string without_final_chunked(const std::string& codings)
{
    size_t e = codings.size();
    while (e > 0 && is_space(codings[e - 1]))
        --e;
    if (e < 7 || strncasecmp(codings.c_str() + e - 7, "chunked", 7) != 0)
        return codings;
    size_t b = e - 7;
    if (b > 0 && codings[b - 1] != ',' && !is_space(codings[b - 1]))
        return codings;  // a coding whose name ends in "chunked"
    while (b > 0 && (is_space(codings[b - 1]) || codings[b - 1] == ','))
        --b;
    return codings.substr(0, b);
}

// Appends one item to a comma-separated list value.
void append_item(std::string* list, const char* item, size_t len)
{
    if (!list->empty())
        *list += ", ";
    list->append(item, len);
}

void append_item(std::string* list, const HttpMessageHeader& h)
{
    append_item(list, static_cast<const char*>(h.value), h.value_len);
}

// The Via entry of a proxy that received msg: its protocol version ("1.1"
// of "HTTP/1.1") and this proxy's name.
std::string via_entry(const protocol::HttpMessage* msg)
{
    const char* version = msg->get_http_version();
    if (!version || strncmp(version, "HTTP/", 5) != 0)
        version = "HTTP/1.1";
    return std::string(version + 5) + " morvel";
}

// The client's request as the client task sends it upstream: method,
// version and the rewritten URI; every header line but Host (the task
// holds the target's), the hop-by-hop ones and, when the URL brought
// credentials (the task holds them as Authorization), the client's
// Authorization; the client's X-Forwarded-For and Via with this hop
// appended (one line each), X-Forwarded-Proto as proto says; the body by
// reference.
void forward_request(const HttpReq* in, protocol::HttpRequest* out, const std::string& uri,
                     const std::string& peer, const std::string& proto)
{
    out->set_method(in->get_method());
    if (const char* version = in->get_http_version())
        out->set_http_version(version);
    out->set_request_uri(uri);

    bool url_credentials = has_line(out, "Authorization");
    Tokens named = connection_tokens(in);
    std::string forwarded_for;
    std::string via;
    protocol::HttpHeaderCursor cursor(in);
    HttpMessageHeader h;
    while (cursor.next(&h))
    {
        if (name_is(h, "Host") || is_hop_by_hop(h, named) ||
            (url_credentials && name_is(h, "Authorization")) || name_is(h, "X-Forwarded-Proto"))
            continue;
        if (name_is(h, "X-Forwarded-For"))
            append_item(&forwarded_for, h);
        else if (name_is(h, "Via"))
            append_item(&via, h);
        else
            out->add_header(&h);
    }
    append_item(&forwarded_for, peer.data(), peer.size());
    out->add_header_pair("X-Forwarded-For", forwarded_for);
    out->add_header_pair("X-Forwarded-Proto", proto);
    std::string entry = via_entry(in);
    append_item(&via, entry.data(), entry.size());
    out->add_header_pair("Via", via);

    // A body the server took through a sink goes from the relay's source
    // (ProxyRelay::read_body).
    const void* body;
    size_t size;
    if (!in->body_sink() && in->get_parsed_body(&body, &size) && size > 0)
        out->append_output_body_nocopy(body, size);
}

const char* timeout_cause(int reason)
{
    switch (reason)
    {
    case TOR_CONNECT_TIMEOUT:
        return "timed out connecting";
    case TOR_WAIT_TIMEOUT:
        return "timed out waiting for the reply";
    case TOR_TRANSMIT_TIMEOUT:
        return "timed out sending the request or receiving the reply";
    default:
        return "timed out";
    }
}

// Why the fetch failed, in words a reader of the error reply can act on.
// Nothing here comes from the URL, so no credential can show.
std::string fetch_cause(const WFHttpTask* task, int state, int error)
{
    const char* detail = task->get_error_detail();
    switch (state)
    {
    case WFT_STATE_SYS_ERROR:
        switch (error)
        {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return timeout_cause(task->get_timeout_reason());
        case EMSGSIZE:
            return "reply too large (over " + std::to_string(task->get_resp()->get_body_limit()) +
                   " bytes)";
        case EBADMSG:
            return "malformed reply";
        default:
            // ECONNRESET from a read says where the upstream cut the reply.
            return detail ? detail : strerror(error);
        }
    case WFT_STATE_DNS_ERROR:
        return std::string("DNS failure (") + gai_strerror(error) + ")";
    case WFT_STATE_SSL_ERROR:
        if (detail)
            return std::string("TLS verification failed (") + detail + ")";
        return std::string("TLS error (") + WFGlobal::get_error_string(state, error) + ")";
    case WFT_STATE_TASK_ERROR:
        if (error == WFT_ERR_URI_PARSE_FAILED || error == WFT_ERR_URI_SCHEME_INVALID ||
            error == WFT_ERR_URI_PORT_INVALID)
            return std::string("bad URL (") + WFGlobal::get_error_string(state, error) + ")";
        return WFGlobal::get_error_string(state, error);
    case WFT_STATE_ABORTED:
        return "aborted: the process is exiting";
    default:
        return WFGlobal::get_error_string(state, error);
    }
}

std::string fetch_failure(const std::string& url, const WFHttpTask* task)
{
    int state = task->get_state();
    int error = task->get_error();
    return url + " : Fetch failed. state = " + std::to_string(state) +
           ", error = " + std::to_string(error) + " " + fetch_cause(task, state, error);
}

}  // namespace

std::string url_without_userinfo(const std::string& url)
{
    size_t start = url.find("://");
    if (start == std::string::npos)
        return url;
    start += 3;
    // The authority ends at the first '/', '?' or '#'; none of them can be
    // part of a user name or password, and a host holds no '@'.
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    if (end == start)
        return url;
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

namespace
{

// The first step the proxy puts on the server task's series: starts the
// fetch once the handler (and whatever ran before) is done with the
// response, so that the fetch's head never meets the handler's thread.
class FetchStart : public WFGenericTask
{
public:
    explicit FetchStart(WFHttpTask* fetch) : fetch_(fetch) {}

protected:
    void dispatch() override
    {
        fetch_->start();
        this->state = WFT_STATE_SUCCESS;
        this->subtask_done();
    }

private:
    WFHttpTask* fetch_;
};

}  // namespace

ProxyRelay::ProxyRelay(HttpServerTask* server_task, const HttpProxyOptions& options,
                       std::string url)
    : url_(std::move(url)),
      server_task_(server_task),
      keep_alive_(server_task->get_req()->is_keep_alive()),
      body_limit_(options.size_limit),
      edit_reply_(options.edit_reply)
{
}

ProxyRelay::~ProxyRelay()
{
    if (stream_)
        stream_->decref();
    if (body_fd_ >= 0)
        close(body_fd_);
}

HttpBodySource* ProxyRelay::take_body(const HttpReq* req)
{
    if (!req->body_sink())
        return nullptr;
    if (req->body_stream())
    {
        // A route that streams its body has handed it to its handler.
        body_error_ = ENOTSUP;
        return this;
    }
    HttpReq::BodyFile file = req->body_file();
    body_size_ = file.size;
    if (file.fd >= 0)
    {
        // The request closes its file when it goes; the fetch may outlive
        // it by its callback.
        body_fd_ = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (body_fd_ < 0)
            body_error_ = errno;
        return this;
    }
    // In memory: no larger than the server's body_memory_limit.
    req->read_sent_body([this](const StringPiece& piece) {
        body_copy_.append(piece.data(), piece.size());
        return 0;
    });
    body_size_ = body_copy_.size();
    return this;
}

ssize_t ProxyRelay::read_body(void* buf, size_t size)
{
    if (streamed_)
        return read_streamed(buf, size);
    if (body_error_)
    {
        errno = body_error_;
        return -1;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, body_size_ - body_off_));
    if (n == 0)
        return 0;
    if (body_fd_ < 0)
        memcpy(buf, body_copy_.data() + body_off_, n);
    else
    {
        ssize_t got = pread(body_fd_, buf, n, static_cast<off_t>(body_off_));
        if (got <= 0)
        {
            errno = got < 0 ? errno : EIO;  // the file is shorter than it was
            return -1;
        }
        n = static_cast<size_t>(got);
    }
    body_off_ += n;
    return static_cast<ssize_t>(n);
}

void ProxyRelay::start(const std::shared_ptr<ProxyRelay>& self, WFHttpTask* task)
{
    self->self_ = self;
    self->reply_point_ = WFTaskFactory::create_conditional(WFTaskFactory::create_empty_task());
    SeriesWork* series = series_of(self->server_task_);
    series->push_back(new FetchStart(task));
    series->push_back(self->reply_point_);
}

void ProxyRelay::begin_streamed(const std::shared_ptr<ProxyRelay>& self, WFHttpTask* task,
                                BodyStream* stream)
{
    self->self_ = self;
    self->streamed_ = true;
    ProxyRelay* relay = self.get();
    stream->on_piece([relay, stream](const StringPiece& piece) {
        return relay->client_piece(stream, piece.size());
    });
    stream->on_end([self](const HttpReq*, HttpResp* resp) { self->client_end(resp); });
    stream->on_abort([self](int error) { self->client_gone(error); });
    // Also when the request ends without the end handler (an aspect
    // answered, a handler failed).
    self->server_task_->add_callback([self](HttpTask*) { self->client_gone(ECONNRESET); });
    task->start();
}

int ProxyRelay::client_piece(BodyStream* stream, size_t size)
{
    if (size == 0)
        return 0;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(source_mutex_);
        // The fetch has failed before the body's end (it ends well only
        // after all of it): the request fails with 503 at once, and the
        // server drops what the client still sends within its linger
        // limits. After a client that left nothing is called.
        if (source_over_)
            return ENOSPC;
        piece_ = stream->hold();
        piece_off_ = 0;
        wake = source_waiting_;
        source_waiting_ = false;
    }
    if (wake)
        this->wake();
    return 0;
}

ssize_t ProxyRelay::read_streamed(void* buf, size_t size)
{
    std::shared_ptr<BodyHold> taken;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(source_mutex_);
        if (source_error_)
        {
            errno = source_error_;
            return -1;
        }
        if (!piece_)
        {
            if (client_ended_)
                return 0;
            source_waiting_ = true;
            errno = EAGAIN;
            return -1;
        }
        StringPiece piece = piece_->piece();
        n = std::min(size, piece.size() - piece_off_);
        memcpy(buf, piece.data() + piece_off_, n);
        piece_off_ += n;
        if (piece_off_ == piece.size())
            taken = std::move(piece_);
    }
    // The connection reads the next piece.
    if (taken)
        taken->resume();
    return static_cast<ssize_t>(n);
}

void ProxyRelay::end_source(int error)
{
    std::shared_ptr<BodyHold> dropped;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(source_mutex_);
        if (source_over_)
            return;
        source_over_ = true;
        if (error)
            source_error_ = error;
        dropped = std::move(piece_);
        wake = source_waiting_;
        source_waiting_ = false;
    }
    if (dropped)
        dropped->resume();
    if (wake)
        this->wake();
}

void ProxyRelay::client_gone(int error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_gone_)
            return;
        client_gone_ = true;
        if (!at_reply_point_)
            server_task_ = nullptr;
    }
    end_source(error ? error : ECONNRESET);
}

void ProxyRelay::client_end(HttpResp* resp)
{
    // Every piece has been taken (the end handler waits for the holds).
    bool wake;
    {
        std::lock_guard<std::mutex> lock(source_mutex_);
        client_ended_ = true;
        wake = source_waiting_;
        source_waiting_ = false;
    }
    if (wake)
        this->wake();

    reply_point_ = WFTaskFactory::create_conditional(WFTaskFactory::create_empty_task());
    series_of(task_of(resp))->push_back(reply_point_);
    // What came before the reply point is relayed now, here; from then on
    // the fetch's callbacks relay as they come.
    std::unique_lock<std::mutex> lock(mutex_);
    if (parked_ && !(fetched_ && !fetch_success_))
    {
        std::unique_ptr<Parked> head = std::move(parked_);
        lock.unlock();
        if (open_outlet(std::move(head->out), head->body, head->codings, head->length, nullptr) !=
            0)
        {
            // The client has gone: a held upstream read fails on.
            std::lock_guard<std::mutex> relock(mutex_);
            gone_ = ECONNRESET;
        }
        // The piece that waited, then the upstream read goes on.
        if (outlet_ == Stream)
            on_drained();
        else
        {
            std::lock_guard<std::mutex> relock(mutex_);
            if (outlet_ == Memory)
                memory_body_.append(rest_, rest_pos_, std::string::npos);
            rest_.clear();
            rest_pos_ = 0;
            end_pending_ = false;
            if (held_ && upstream_)
            {
                held_ = false;
                upstream_->resume_body();
            }
        }
        lock.lock();
    }
    parked_.reset();
    if (fetched_)
    {
        lock.unlock();
        fetched(fetch_success_, fetch_failure_);
        return;
    }
    at_reply_point_ = true;
}

HttpResp ProxyRelay::relay_head(const protocol::HttpResponse& up, bool* body) const
{
    const HttpReq* req = server_task_->get_req();

    HttpResp out;
    // Finalisation takes a response relayed from an upstream by this mark:
    // its lines are the upstream's (no default Content-Type, a Date only
    // if they have none, no compression).
    out.upstream_.reset(new protocol::HttpResponse);
    // The message's own add_header (HttpResp's sets the header map).
    protocol::HttpMessage& lines = out;
    // This server speaks HTTP/1.1 whatever the upstream spoke.
    out.set_http_version("HTTP/1.1");
    const char* code = up.get_status_code();
    if (code)
        out.set_status_code(code);
    if (const char* phrase = up.get_reason_phrase())
        out.set_reason_phrase(phrase);

    int status = code ? atoi(code) : 0;
    // No body and no framing lines (RFC 9110: 1xx and 204 carry neither);
    // or no body while the lines describe the one a GET would get (a reply
    // to HEAD, a 304): those lines are relayed as they are.
    bool no_content = (status >= 100 && status < 200) || status == 204;
    bool describes_other = !no_content && (req->reply_without_body() || status == 304);
    *body = !no_content && !describes_other && up.body_expected();

    Tokens named = connection_tokens(&up);
    std::string codings;  // the Transfer-Encoding values, joined
    std::string via;
    protocol::HttpHeaderCursor cursor(&up);
    HttpMessageHeader h;
    while (cursor.next(&h))
    {
        if (is_hop_by_hop(h, named))
            continue;
        if (name_is(h, "Via"))
            append_item(&via, h);
        else if (name_is(h, "Transfer-Encoding"))
            append_item(&codings, h);
        else if (!name_is(h, "Content-Length") || describes_other)
            lines.add_header(&h);
    }
    std::string entry = via_entry(&up);
    append_item(&via, entry.data(), entry.size());
    lines.add_header_pair("Via", via);
    if (describes_other && !codings.empty())
        out.add_header_pair("Transfer-Encoding", codings);

    if (!keep_alive_)
        out.set_header_pair("Connection", "close");
    return out;
}

// The framing lines of a relayed body. The upstream's Content-Length, to
// every client: the sized stream states it, in memory the line does. Else
// chunked to an HTTP/1.1 client (the stream frames it; a transfer coding
// besides chunked stays on the data, chunked going last), as received up
// to the close to an HTTP/1.0 one. In memory the same lines, the body then
// one chunk (so that a small body's bytes are those a socket gets).
void ProxyRelay::framing_lines(const std::string& codings, const std::string& length, HttpResp* out)
{
    if (codings.empty() && !length.empty())
    {
        if (outlet_ == Memory)
            out->add_header_pair("Content-Length", length);
        return;
    }
    std::string other = without_final_chunked(codings);
    const char* version = server_task_->get_req()->get_http_version();
    bool close_framed = outlet_ == Stream ? stream_->framing() == WFReplyStream::FRAMING_CLOSE
                                          : version && strcmp(version, "HTTP/1.0") == 0;
    if (close_framed)
    {
        if (!other.empty())
            out->add_header_pair("Transfer-Encoding", other);
        return;
    }
    if (!other.empty())
        out->add_header_pair("Transfer-Encoding", other + ", chunked");
    else if (outlet_ == Memory)
        out->add_header_pair("Transfer-Encoding", "chunked");
    one_chunk_ = outlet_ == Memory;
}

int ProxyRelay::on_head(WFHttpTask* task)
{
    protocol::HttpResponse* up = task->get_resp();
    bool body;
    std::unique_lock<std::mutex> gate(mutex_, std::defer_lock);
    if (streamed_)
    {
        // relay_head reads the client's request: not once it has gone.
        gate.lock();
        if (client_gone_)
            return ECONNRESET;
    }
    HttpResp out = relay_head(*up, &body);
    if (gate.owns_lock())
        gate.unlock();
    std::string codings, length;
    if (body)
    {
        protocol::HttpHeaderCursor cursor(up);
        // A body known to be over the limit fails before anything goes out.
        up->set_body_limit(body_limit_);
        if (cursor.find("Content-Length", length) &&
            strtoull(length.c_str(), nullptr, 10) > body_limit_)
            return EMSGSIZE;
        cursor.rewind();
        std::string value;
        while (cursor.find("Transfer-Encoding", value))
            append_item(&codings, value.data(), value.size());
    }
    if (streamed_)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_gone_)
            return ECONNRESET;
        if (!at_reply_point_)
        {
            // The server task cannot answer yet: the head waits for the
            // reply point, and the body's first piece with it.
            parked_.reset(new Parked{std::move(out), body, codings, length});
            if (body)
            {
                upstream_ = up;
                up->set_body_sink(this);
            }
            return 0;
        }
    }
    return open_outlet(std::move(out), body, codings, length, up);
}

int ProxyRelay::open_outlet(HttpResp&& out, bool body, const std::string& codings,
                            const std::string& length, protocol::HttpResponse* up)
{
    if (body)
    {
        // A body of a known length keeps it (transfer codings override a
        // Content-Length).
        WFReplyStream* stream =
            codings.empty() && !length.empty()
                ? server_task_->open_sized_reply_stream(strtoull(length.c_str(), nullptr, 10))
                : server_task_->open_reply_stream();
        int error = errno;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stream_ = stream;
            outlet_ = stream ? Stream : error == ENOTSUP ? Memory : NoBody;
        }
        if (stream_)
        {
            std::shared_ptr<ProxyRelay> self = self_.lock();
            stream_->set_drained_callback([self] { self->on_drained(); });
            stream_->set_gone_callback([self](int error) { self->on_gone(error); });
        }
        else if (outlet_ == NoBody)
        {
            // The client has gone: the reply fails as any reply to it
            // would (check_reply), and the fetch stops here.
            head_relayed_ = true;
            reply(std::move(out));
            return ECONNRESET;
        }
        framing_lines(codings, length, &out);
        if (up)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            upstream_ = up;
            up->set_body_sink(this);
        }
    }
    head_relayed_ = true;
    if (outlet_ == Memory)
        memory_.reset(new HttpResp(std::move(out)));
    else
        reply(std::move(out));
    return 0;
}

void ProxyRelay::reply(HttpResp&& out)
{
    HttpServerTask* server_task = server_task_;
    HttpResp* resp = server_task->get_resp();
    *resp = std::move(out);
    if (edit_reply_)
        edit_reply_(resp);
    std::shared_ptr<ProxyRelay> self = self_.lock();
    server_task->add_callback(
        [self](HttpTask* t) { self->check_reply(t->get_resp(), t->get_state(), t->get_error()); });
    // Last: the series goes on, and the server task may be gone after it.
    server_task_ = nullptr;
    reply_point_->signal(nullptr);
}

int ProxyRelay::body_piece(const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outlet_ == Memory)
    {
        memory_body_.append(static_cast<const char*>(data), size);
        return BODY_CONTINUE;
    }
    if (!gone_ && !stream_)
    {
        // The head waits for the reply point (on_head): so does this.
        rest_.assign(static_cast<const char*>(data), size);
        rest_pos_ = 0;
        held_ = true;
        return BODY_HOLD;
    }
    ssize_t n = gone_ ? -1 : stream_->write(data, size);
    if (n < 0)
    {
        // The client has gone: so does the upstream read.
        errno = ECONNRESET;
        return -1;
    }
    relayed_ += size_t(n);
    if (size_t(n) == size)
        return BODY_CONTINUE;
    // The stream's drained callback, which needs mutex_, comes after this.
    rest_.assign(static_cast<const char*>(data) + n, size - size_t(n));
    rest_pos_ = 0;
    held_ = true;
    return BODY_HOLD;
}

int ProxyRelay::body_end()
{
    if (outlet_ == Memory)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    upstream_ = nullptr;
    if (rest_pos_ < rest_.size() || !stream_)
        end_pending_ = true;
    else if (!finished_)
    {
        finished_ = true;
        stream_->end();
    }
    return 0;
}

void ProxyRelay::body_abort(int error)
{
    (void)error;
    if (outlet_ == Memory)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        upstream_ = nullptr;
        if (finished_ || !stream_)
            return;
        finished_ = true;
    }
    // Never the end of the body: the client must not take what it got for
    // the whole of it. Outside mutex_: the gone callback runs inside.
    stream_->abort();
}

void ProxyRelay::on_drained()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (rest_pos_ < rest_.size())
    {
        ssize_t n = stream_->write(rest_.data() + rest_pos_, rest_.size() - rest_pos_);
        if (n < 0)
            return;  // gone: on_gone follows
        relayed_ += size_t(n);
        rest_pos_ += size_t(n);
        if (rest_pos_ < rest_.size())
            return;  // the write armed the next drained callback
    }
    rest_.clear();
    rest_pos_ = 0;
    if (end_pending_)
    {
        end_pending_ = false;
        finished_ = true;
        stream_->end();
    }
    else if (held_ && upstream_)
    {
        held_ = false;
        upstream_->resume_body();
    }
}

void ProxyRelay::on_gone(int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = error;
    // A held read goes on to its next piece, which fails.
    if (held_ && upstream_)
    {
        held_ = false;
        upstream_->resume_body();
    }
}

void ProxyRelay::on_fetched(WFHttpTask* task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        upstream_ = nullptr;
    }
    // The message calls no sink of a relay that may be gone with the task.
    task->get_resp()->set_body_sink(nullptr);
    bool success = task->get_state() == WFT_STATE_SUCCESS;
    std::string failure = success ? std::string() : fetch_failure(url_, task);
    if (streamed_)
    {
        end_source(0);
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_gone_)
            return;
        if (!at_reply_point_)
        {
            fetched_ = true;
            fetch_success_ = success;
            fetch_failure_ = std::move(failure);
            return;
        }
    }
    fetched(success, failure);
}

void ProxyRelay::fetched(bool success, const std::string& failure)
{
    if (!head_relayed_ || (outlet_ == Memory && !success))
    {
        // Only a whole reply is relayed by a response made in memory, and
        // by one that failed before its head: the reply is this failure.
        HttpServerTask* server_task = server_task_;
        server_task_ = nullptr;
        server_task->get_resp()->Error(StatusProxyError, failure);
        reply_point_->signal(nullptr);
        return;
    }
    if (outlet_ == Memory)
    {
        if (one_chunk_)
        {
            char line[24];
            snprintf(line, sizeof line, "%zx\r\n", memory_body_.size());
            if (!memory_body_.empty())
                memory_body_ = line + memory_body_ + "\r\n";
            memory_body_ += "0\r\n\r\n";
        }
        if (!memory_body_.empty())
            memory_->append_output_body(memory_body_.data(), memory_body_.size());
        reply(std::move(*memory_));
        memory_.reset();
        return;
    }
    // A stream whose sink saw neither end (no body came after all) ends
    // here as the fetch did.
    if (outlet_ == Stream)
    {
        bool end;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_ || end_pending_)
                return;
            finished_ = true;
            end = success;
        }
        if (end)
            stream_->end();
        else
            stream_->abort();
    }
}

// When the relayed reply could not be written, the response gets
// Error(StatusProxyError) with the url, the system's text of the task's
// error and the body bytes relayed until then.
void ProxyRelay::check_reply(HttpResp* resp, int state, int error) const
{
    if (state == WFT_STATE_SUCCESS)
        return;
    uint64_t relayed = memory_body_.size();
    if (outlet_ == Stream)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relayed = relayed_;
    }
    resp->Error(StatusProxyError, url_ + " : Reply failed: " + strerror(error) +
                                      ", BodyLength: " + std::to_string(relayed));
}

}  // namespace detail

void HttpResp::Http(const std::string& url)
{
    Http(url, HttpProxyOptions());
}

void HttpResp::Http(const std::string& url, int redirect_max)
{
    HttpProxyOptions options;
    options.redirect_max = redirect_max;
    Http(url, options);
}

void HttpResp::Http(const std::string& url, int redirect_max, size_t size_limit)
{
    HttpProxyOptions options;
    options.redirect_max = redirect_max;
    options.size_limit = size_limit;
    Http(url, options);
}

void HttpResp::Http(const std::string& url, const HttpProxyOptions& options)
{
    std::string http_url = url;
    if (!detail::starts_with_nocase(url, "http://") && !detail::starts_with_nocase(url, "https://"))
        http_url = "http://" + url;

    ParsedURI uri;
    if (URIParser::parse(http_url, uri) < 0)
    {
        set_status(400);
        return;
    }

    HttpServerTask* server_task = task_of(this);
    HttpReq* req = server_task->get_req();
    auto relay = std::make_shared<detail::ProxyRelay>(server_task, options,
                                                      detail::url_without_userinfo(http_url));
    // From a streaming route's handler, before the body: the body goes up
    // as it arrives.
    BodyStream* stream = req->body_stream();
    bool streamed = stream && !stream->ended() && stream->received() == 0;
    WFHttpTask* task = WFTaskFactory::create_http_task(
        uri, options.redirect_max, 0, [relay](WFHttpTask* t) { relay->on_fetched(t); },
        [relay](WFHttpTask* t) { return relay->on_head(t); },
        streamed ? relay.get() : relay->take_body(req));

    // The URL's query when it names one ("?" alone: none), else the
    // client's. No '?' can stand in the scheme or the authority.
    std::string request_uri = uri.path && *uri.path ? uri.path : "/";
    size_t mark = http_url.find_first_of("?#");
    if (mark != std::string::npos && http_url[mark] == '?')
    {
        if (uri.query && *uri.query)
        {
            request_uri += '?';
            request_uri += uri.query;
        }
    }
    else if (const char* query =
                 req->get_request_uri() ? strchr(req->get_request_uri(), '?') : nullptr)
    {
        if (query[1] && query[1] != '#')
            request_uri.append(query, strcspn(query, "#"));
    }
    req->set_request_uri(request_uri);
    detail::forward_request(req, task->get_req(), request_uri, server_task->peer_addr(),
                            !options.forwarded_proto.empty() ? options.forwarded_proto
                            : server_task->peer_tls()        ? "https"
                                                             : "http");
    if (options.edit_request)
        options.edit_request(req, task->get_req());

    if (streamed)
        detail::ProxyRelay::begin_streamed(relay, task, stream);
    else
        detail::ProxyRelay::start(relay, task);
}

}  // namespace morvel
