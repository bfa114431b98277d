// Reverse proxy: HttpResp::Http forwards the request through an engine HTTP
// client task queued on the request's series, and proxy_http_callback turns
// the upstream's reply into the response, or the failure into an error
// reply.
//
// Neither message is moved across as a whole. The engine message keeps the
// flags its header lines set (keep-alive, Connection seen, chunked, length
// seen) even when the lines are erased, and those flags decide what the
// client task and the reply finalisation add. So the outbound request is
// the client task's own, filled with the forwarded lines, and the relayed
// reply is a fresh response with the upstream's status line and kept lines.
// Bodies are never copied: the outbound request points at the received
// request's bytes, which stay in the server task, and the relayed reply
// points at the upstream reply's, which the response holds until it goes,
// after every completion callback.

#include "core/detail/HttpProxy.h"

#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/ErrorCode.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTaskFactory.h"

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

// HTTP/1.1 or later: the client reads chunked bodies.
bool reads_chunked(const protocol::HttpMessage* msg)
{
    const char* v = msg->get_http_version();
    return v && strcmp(v, "HTTP/1.0") != 0 && strncmp(v, "HTTP/0.", 7) != 0;
}

// The value without blanks around it is exactly "chunked" (any case).
bool only_chunked(const std::string& codings)
{
    size_t b = 0;
    size_t e = codings.size();
    while (b < e && is_space(codings[b]))
        ++b;
    while (e > b && is_space(codings[e - 1]))
        --e;
    return e - b == 7 && strncasecmp(codings.c_str() + b, "chunked", 7) == 0;
}

// The client's request as the client task sends it upstream: method,
// version and the rewritten URI; every header line but Host (the task
// holds the target's), the hop-by-hop ones and, when the URL brought
// credentials (the task holds them as Authorization), the client's
// Authorization; the body by reference.
void forward_request(const HttpReq* in, protocol::HttpRequest* out, const std::string& uri)
{
    out->set_method(in->get_method());
    if (const char* version = in->get_http_version())
        out->set_http_version(version);
    out->set_request_uri(uri);

    bool url_credentials = has_line(out, "Authorization");
    Tokens named = connection_tokens(in);
    protocol::HttpHeaderCursor cursor(in);
    HttpMessageHeader h;
    while (cursor.next(&h))
    {
        if (name_is(h, "Host") || is_hop_by_hop(h, named) ||
            (url_credentials && name_is(h, "Authorization")))
            continue;
        out->add_header(&h);
    }

    const void* body;
    size_t size;
    if (!in->body_sink())
    {
        if (in->get_parsed_body(&body, &size) && size > 0)
            out->append_output_body_nocopy(body, size);
        return;
    }
    // A body the server took through a sink (HttpReq::read_sent_body):
    // copied out of it, freed with the request; a chunked one, whose
    // framing is gone, goes up as one chunk.
    auto* copy = new std::string;
    task_of(in)->add_callback([copy](HttpTask*) { delete copy; });
    in->read_sent_body([copy](const StringPiece& piece) {
        copy->append(piece.data(), piece.size());
        return 0;
    });
    if (in->is_chunked())
    {
        char line[32];
        int n = snprintf(line, sizeof line, "%zx\r\n", copy->size());
        copy->insert(0, line, static_cast<size_t>(n));
        copy->append(copy->size() > static_cast<size_t>(n) ? "\r\n0\r\n\r\n" : "\r\n\r\n");
    }
    out->append_output_body_nocopy(copy->data(), copy->size());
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
            return "reply too large (over " + std::to_string(task->get_resp()->get_size_limit()) +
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

void ProxyRelay::relay_upstream_reply(const ProxyCtx* ctx, protocol::HttpResponse&& upstream,
                                      HttpResp* resp)
{
    const HttpReq* req = ctx->server_task->get_req();

    HttpResp out;
    // Moves keep its bytes where they are: the body blocks point into them.
    out.upstream_.reset(new protocol::HttpResponse(std::move(upstream)));
    const protocol::HttpResponse& up = *out.upstream_;
    // The message's own add_header (HttpResp's sets the header map).
    protocol::HttpMessage& lines = out;
    const char* version = up.get_http_version();
    out.set_http_version(version ? version : "HTTP/1.1");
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

    Tokens named = connection_tokens(&up);
    std::string codings;  // the Transfer-Encoding values, joined
    protocol::HttpHeaderCursor cursor(&up);
    HttpMessageHeader h;
    while (cursor.next(&h))
    {
        if (is_hop_by_hop(h, named))
            continue;
        if (name_is(h, "Content-Length"))
        {
            if (describes_other)
                lines.add_header(&h);
            continue;
        }
        if (name_is(h, "Transfer-Encoding"))
        {
            if (!codings.empty())
                codings += ", ";
            codings.append(static_cast<const char*>(h.value), h.value_len);
            continue;
        }
        lines.add_header(&h);
    }

    if (describes_other)
    {
        if (!codings.empty())
            out.add_header_pair("Transfer-Encoding", codings);
    }
    else if (!no_content)
    {
        const void* body;
        size_t size;
        bool chunked = up.is_chunked();
        if (chunked && reads_chunked(req))
        {
            // The client reads chunks: as received.
            out.add_header_pair("Transfer-Encoding", codings);
            if (up.get_parsed_body(&body, &size) && size > 0)
                out.append_output_body_nocopy(body, size);
        }
        else
        {
            // The data as received: the chunks that arrived, or the bytes.
            // A transfer coding besides chunked stays on the data, which
            // then travels as one chunk (RFC 9112: chunked goes last);
            // otherwise the Content-Length that finalisation counts frames
            // it.
            protocol::HttpChunkCursor chunks(&up);
            bool other_coding = !codings.empty() && !(chunked && only_chunked(codings));
            size_t total = 0;
            if (other_coding)
            {
                while (chunks.next(&body, &size))
                    total += size;
                chunks.rewind();
                out.add_header_pair("Transfer-Encoding", chunked ? codings : codings + ", chunked");
                if (total > 0)
                {
                    char line[24];
                    snprintf(line, sizeof line, "%zx\r\n", total);
                    out.append_output_body(line);
                }
            }
            while (chunks.next(&body, &size))
                out.append_output_body_nocopy(body, size);
            if (other_coding)
                out.append_output_body(total > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n");
        }
    }

    if (!ctx->is_keep_alive)
        out.set_header_pair("Connection", "close");
    *resp = std::move(out);
}

namespace
{

// Completion callback of a server task whose reply was relayed: when the
// reply could not be written, the response gets Error(StatusProxyError)
// with the url, the system's text of the task's error and the body length.
void proxy_reply_check(WFNetworkTask<HttpReq, HttpResp>* task, const ProxyCtx* ctx)
{
    if (task->get_state() == WFT_STATE_SUCCESS)
        return;
    HttpResp* resp = task->get_resp();
    resp->Error(StatusProxyError,
                ctx->url + " : Reply failed: " + strerror(task->get_error()) +
                    ", BodyLength: " + std::to_string(resp->get_output_body_size()));
}

// The fetch's callback: relays the upstream reply onto the server task's
// response, or answers with the fetch failure; in both cases hands the
// context to the server task, which frees it after the reply.
void proxy_http_callback(WFHttpTask* task)
{
    auto* ctx = static_cast<ProxyCtx*>(task->user_data);
    HttpServerTask* server_task = ctx->server_task;
    HttpResp* resp = server_task->get_resp();

    // Only a whole reply is relayed. One the upstream cut short (a body
    // shorter than its length, chunks without the last) fails like any
    // other fetch: relayed, it would reach clients and caches as the
    // complete resource. The reply is held whole before anything of it is
    // written, so the client never sees a success that a late cut belies.
    if (task->get_state() == WFT_STATE_SUCCESS)
    {
        // Before the one that frees ctx: callbacks run in the order added.
        server_task->add_callback([ctx](HttpTask* t) { proxy_reply_check(t, ctx); });
        ProxyRelay::relay_upstream_reply(ctx, std::move(*task->get_resp()), resp);
    }
    else
        resp->Error(StatusProxyError, fetch_failure(ctx->url, task));

    server_task->add_callback([ctx](HttpTask*) { delete ctx; });
}

}  // namespace
}  // namespace detail

void HttpResp::Http(const std::string& url)
{
    Http(url, kProxyRedirectMax, kProxySizeLimit);
}

void HttpResp::Http(const std::string& url, int redirect_max)
{
    Http(url, redirect_max, kProxySizeLimit);
}

void HttpResp::Http(const std::string& url, int redirect_max, size_t size_limit)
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
    WFHttpTask* task =
        WFTaskFactory::create_http_task(uri, redirect_max, 0, detail::proxy_http_callback);

    auto* ctx = new detail::ProxyCtx;
    ctx->url = detail::url_without_userinfo(http_url);
    ctx->server_task = server_task;
    ctx->is_keep_alive = req->is_keep_alive();
    task->user_data = ctx;

    std::string request_uri = uri.path && *uri.path ? uri.path : "/";
    if (uri.query && *uri.query)
    {
        request_uri += '?';
        request_uri += uri.query;
    }
    req->set_request_uri(request_uri);
    detail::forward_request(req, task->get_req(), request_uri);

    task->get_resp()->set_size_limit(size_limit);
    series_of(server_task)->push_back(task);
}

}  // namespace morvel
