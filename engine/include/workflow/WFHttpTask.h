#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>

#include "workflow/HttpMessage.h"
#include "workflow/WFNetworkTask.h"
#include "workflow/WFTaskFactory.h"

// The HTTP client task, as WFTaskFactory::create_http_task makes it.
//
//   WFHttpTask *task = WFTaskFactory::create_http_task(url, redirect_max,
//                                                      retry_max, callback);
//   task->get_req()->...;      // adjust the pre-filled request
//   task->get_resp()->set_size_limit(n);
//   series->push_back(task);   // or task->start()
//
// At creation the request is pre-filled from the URL: method GET, version
// HTTP/1.1, request-URI = path (or "/") plus "?query" when the query is
// not empty (never the fragment), "Host" = host plus ":port" when the URL
// names a port other than 80 and 443, "Authorization: Basic" from the
// URL-decoded userinfo. Keep-alive is 60000 ms. A URL that cannot be used
// is reported in the callback as WFT_STATE_TASK_ERROR with
// WFT_ERR_URI_PARSE_FAILED (also: no host), WFT_ERR_URI_SCHEME_INVALID
// (not http/https in any case; and only the spellings http, Http, HTTP,
// https, Https, HTTPs, HTTPS have a default port) or
// WFT_ERR_URI_PORT_INVALID (not 1 to 65535).
//
// Sending. Unless chunked or already carrying one, the request gets
// "Content-Length" = output body size when that is non-zero or the method
// is exactly POST or PUT; without a "Connection" header it gets
// "Connection: Keep-Alive" ("close" when keep-alive is 0). A request whose
// content was received from a peer and moved in (a reverse proxy forwarding
// a server task's request) has its first "Host" replaced by the target's;
// a request built by code keeps what it holds ("Host" is added only when
// it has none). A "Keep-Alive: timeout=N" request header shortens the time
// the connection is then kept for reuse (at most 300 s).
//
// Outcome, in the callback (on an event loop, never inside the call that
// started the task):
// - WFT_STATE_SUCCESS: a complete response. A response without length or
//   chunked coding ends at the peer's close (a FIN; a reset may have
//   dropped bytes, so it fails as below; over TLS a FIN only after the
//   peer's close_notify, a bare one being forgeable). The last response
//   of the redirect chain when redirect_max is exhausted, 3xx included.
// - WFT_STATE_SYS_ERROR with errno: ECONNREFUSED, ECONNRESET (also a close
//   before the response is complete: a body shorter than its
//   Content-Length or without its last chunk is never a success;
//   get_error_detail() then says whether the peer closed, closed TLS
//   without close_notify, or reset, and before the response, inside its
//   header or inside its body), ETIMEDOUT (get_timeout_reason():
//   TOR_CONNECT_TIMEOUT for connect or TLS handshake, TOR_TRANSMIT_TIMEOUT
//   for a read or write), EMSGSIZE (response over get_resp()'s size
//   limit), EBADMSG (malformed response) ...
// - WFT_STATE_DNS_ERROR with getaddrinfo's EAI_* code.
// - WFT_STATE_SSL_ERROR with the SSL_get_error() code; when the peer's
//   certificate was refused, get_error_detail() is OpenSSL's reason.
// - WFT_STATE_TASK_ERROR: URL errors as above; WFT_ERR_HTTP_BAD_REDIRECT_HEADER
//   for a redirect without (or with an empty) "Location".
// - WFT_STATE_ABORTED: the process is exiting.
// When the response header had arrived before a failure, the response
// keeps what was received and get_parsed_body() reads it.
//
// Redirects (301, 302, 303, 307, 308, at most redirect_max): "Location"
// "//host/x" takes the current scheme, "/x" the current scheme, host and
// port, a reference without a scheme is resolved against the current
// request-URI, anything else is a URL of its own. 301/302/303 turn a method
// other than GET and HEAD into GET (the body stays). "Authorization" is
// kept only when the host stays the same (or the new URL brings its own
// userinfo). The request-URI and the first "Host" are rewritten.
//
// Retries: after WFT_STATE_SYS_ERROR only, up to retry_max more attempts
// per redirect step, each on a fresh connection. A connection taken from
// the idle pool that the peer closed before any response byte arrived is
// replaced by a fresh one without counting as a retry, for the methods that
// may be repeated (GET, HEAD, OPTIONS, TRACE, PUT, DELETE).
//
// Connections: keep-alive connections are reused per (scheme, host, port)
// when the response was keep-alive (and the request did not ask to close):
// at most endpoint_params.max_connections are open per target at once, idle
// or in use, over all event loops. A task takes an idle one of its own loop
// first (it moves to the loop of one it is given); beyond the cap it waits
// for one, within connect_timeout (TOR_CONNECT_TIMEOUT), in arrival order on
// each loop: one given back goes to a waiter of its own loop first, passing
// the oldest elsewhere at most 8 times. An idle connection
// is closed when its keep-alive time ends. Timeouts
// come from WFGlobal's endpoint_params, read when the first client task
// runs: connect_timeout, ssl_connect_timeout (TLS handshake) and
// response_timeout (each single read or write); a task's
// set_send_timeout() replaces the last for its writes, its
// set_receive_timeout() bounds the whole response, its set_watch_timeout()
// (> 0) replaces it for the wait for the response's first byte
// (TOR_WAIT_TIMEOUT when that runs out). TLS peers' certificates are
// verified as WFGlobal::get_ssl_client_ctx() says; a host name is sent as
// SNI.
//
// The response's head. A task made with a head callback calls it once, on
// the task's event loop, when the header block of the response it ends
// with has arrived (not an interim 1xx, not a redirect it follows), before
// any of its body: the callback reads get_resp()'s status line and headers
// and may set its body sink and limits (HttpMessage::set_body_sink,
// set_body_limit, set_size_limit), so that the body goes to the sink piece
// by piece instead of being kept. It returns 0, or an errno value that
// fails the task (SYS_ERROR with it). A sink's BODY_HOLD stops the read of
// the response (the per-read timeout suspended, set_receive_timeout's
// bound still running) until get_resp()->resume_body(), from any thread,
// while the task has not ended. Once the callback has run the task makes
// no more attempts: a failure after it is final (the sink has its
// body_abort), whatever retry_max says.
//
// A request body from a source. A task made with a body source sends its
// request's header block, then the body as the source gives it, piece by
// piece (64 KiB at most each), then reads the response: a request with a
// Content-Length (set by the user, who knows the length) sends the bytes
// as they are, any other is sent chunked ("Transfer-Encoding: chunked"
// is added). Such a task makes no retries and follows no redirects (the
// body cannot be sent twice): a 3xx is its result. A source whose bytes
// come from elsewhere says EAGAIN while it has none and wake()s the task
// when it has: a body relayed from another connection goes at its pace.
using WFHttpTask = WFNetworkTask<protocol::HttpRequest, protocol::HttpResponse>;
using http_callback_t = std::function<void(WFHttpTask *)>;

namespace client_detail
{
class HttpClientTask;
} // namespace client_detail

// Threads: read_body runs on the task's event loop, between writes; it may
// block no longer than a read of a local file does. A body that comes
// from elsewhere as it is sent (another connection) is not waited for:
// read_body says EAGAIN and the task sends nothing more until wake().
// Lifetime: the source must outlive the task's callback; the task never
// frees it.
class HttpBodySource
{
public:
    // Copies the next bytes of the body, at most size, into buf: the count,
    // 0 once the body has ended, or -1 with errno set: EAGAIN when no byte
    // is there yet (the task waits for wake(), then reads again), any other
    // fails the task (SYS_ERROR with it). A request with a Content-Length
    // must get exactly that many bytes before the 0.
    virtual ssize_t read_body(void *buf, size_t size) = 0;
    // After an EAGAIN: more of the body is there, or its end, or an error;
    // the task reads again on its loop. Any thread; harmless while the task
    // does not wait, and once it has ended.
    void wake();
    virtual ~HttpBodySource() = default;

private:
    friend class client_detail::HttpClientTask;
    std::mutex wake_mutex_;
    std::function<void()> waker_; // set by the task while it sends
};
