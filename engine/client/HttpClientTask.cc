#include "client/detail/HttpClientTask.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "workflow/HttpUtil.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"

namespace client_detail
{

namespace
{

constexpr int DefaultKeepAlive = 60 * 1000;
// Also the value a negative keep_alive_timeo turns into, see idle_timeout().
constexpr int MaxKeepAlive = 300 * 1000;
// Bound for erasing repeated header lines.
constexpr int MaxHeaderLines = 1 << 16;

bool method_is(const protocol::HttpRequest& req, const char *method)
{
    const char *m = req.get_method();
    return m && strcmp(m, method) == 0;
}

// "timeout=N" inside a Keep-Alive header value, in ms; -1 if absent.
int keep_alive_param(const protocol::HttpMessage& msg)
{
    protocol::HttpHeaderCursor cursor(&msg);
    std::string value;
    if (!cursor.find("Keep-Alive", value))
        return -1;
    // In "timeout=5, max=100" the digits end at the comma and the result is 5000.
    size_t pos = value.find("timeout=");
    if (pos == std::string::npos)
        return -1;
    pos += strlen("timeout=");
    long seconds = 0;
    size_t digits = 0;
    // At most nine digits are read, which keeps seconds within even a 32-bit long.
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9' && digits < 9) {
        seconds = seconds * 10 + (value[pos] - '0');
        pos++;
        digits++;
    }
    if (digits == 0)
        return -1;
    // The cap is checked in seconds, before multiplying, so the int cannot overflow: 299 gives
    // 299000, 300 and above give MaxKeepAlive.
    return seconds >= MaxKeepAlive / 1000 ? MaxKeepAlive : int(seconds * 1000);
}

// Methods that have the same effect when repeated; retry_stale() resends no others. Case matters,
// so "get" does not count.
bool is_idempotent(const protocol::HttpRequest& req)
{
    static const char *const methods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (const char *m : methods) {
        if (method_is(req, m))
            return true;
    }
    return false;
}

// How a read's stream ended. Over TLS a FIN counts as the peer's close
// only after its close_notify: without one it may be a third party's.
enum StreamEnd
{
    PeerReset,
    PeerClosed,
    ClosedWithoutNotify,
};

StreamEnd stream_end(const ClientConnection& conn)
{
    if (!conn.eof())
        return PeerReset;
    return conn.is_tls() && !conn.close_notify() ? ClosedWithoutNotify : PeerClosed;
}

// How the peer ended a read, and where that left the response, in words.
const char *cut_detail(StreamEnd end, size_t received, bool header_complete)
{
    static const char *const texts[3][3] = {
        {"the peer reset the connection before the response",
         "truncated response: the peer reset the connection inside its header",
         "truncated response: the peer reset the connection inside its body"},
        {"the peer closed the connection before the response",
         "truncated response: the peer closed the connection inside its header",
         "truncated response: the peer closed the connection inside its body"},
        {"the TLS peer closed the connection without close_notify before the response",
         "truncated response: the TLS peer closed the connection without close_notify inside "
         "its header",
         "truncated response: the TLS peer closed the connection without close_notify inside "
         "its body"},
    };
    return texts[end][header_complete ? 2 : received > 0 ? 1 : 0];
}

// Other 3xx codes, such as 304, are delivered as ordinary responses.
bool is_redirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

} // namespace

HttpClientTask::HttpClientTask(int redirect_max, int retry_max, http_callback_t&& callback) :
    ClientTask(retry_max, std::move(callback)),
    redirect_max_(redirect_max)
{
    this->keep_alive_timeo = DefaultKeepAlive;
}

HttpClientTask::~HttpClientTask()
{
    if (wake_) {
        std::lock_guard<std::mutex> lock(wake_->mutex);
        wake_->task = nullptr;
    }
}

void HttpClientTask::init(const ParsedURI& uri)
{
    init_error_ = target_.assign(uri);
    if (init_error_)
        return;
    key_ = target_.pool_key();

    protocol::HttpRequest& req = this->req;
    req.set_method("GET");
    req.set_http_version("HTTP/1.1");
    // The parser lets any byte through in a path or query; one that cannot
    // stand in a request line makes the URL unusable.
    if (!req.set_request_uri(target_.request_uri) ||
        !req.add_header_pair("Host", target_.host_header)) {
        init_error_ = WFT_ERR_URI_PARSE_FAILED;
        return;
    }
    if (!target_.authorization.empty())
        req.add_header_pair("Authorization", target_.authorization);
}

void HttpClientTask::begin()
{
    if (init_error_) {
        handle(WFT_STATE_TASK_ERROR, init_error_);
        return;
    }
    const void *body;
    size_t size;
    from_peer_ = this->req.get_parsed_body(&body, &size);
    // A body from a source goes once.
    if (body_source_) {
        retry_max_ = 0;
        redirect_max_ = 0;
        wake_ = std::make_shared<SourceWake>();
        wake_->task = this;
        std::lock_guard<std::mutex> lock(body_source_->wake_mutex_);
        body_source_->waker_ = [wake = wake_] {
            std::lock_guard<std::mutex> lock(wake->mutex);
            if (wake->task && wake->loop)
                boost::asio::post(*wake->loop, [wake] {
                    HttpClientTask *task;
                    {
                        std::lock_guard<std::mutex> lock(wake->mutex);
                        task = wake->task;
                    }
                    // Each step of the task runs on this loop: it cannot
                    // end meanwhile.
                    if (task)
                        task->wake_source();
                });
        };
    }
    prepare_request();
    reset_response();
    acquire();
}

void HttpClientTask::prepare_request()
{
    protocol::HttpRequest& req = this->req;

    protocol::HttpHeaderCursor cursor(&req);
    std::string host;
    if (from_peer_ || !cursor.find("Host", host))
        req.set_header_pair("Host", target_.host_header);

    if (body_source_ && !req.is_chunked() && !req.has_content_length_header())
        req.add_header_pair("Transfer-Encoding", "chunked");
    if (!req.is_chunked() && !req.has_content_length_header()) {
        size_t size = req.get_output_body_size();
        if (size > 0 || method_is(req, "POST") || method_is(req, "PUT"))
            req.add_header_pair("Content-Length", std::to_string(size));
    }
    if (!req.has_connection_header())
        req.add_header_pair("Connection", this->keep_alive_timeo == 0 ? "close" : "Keep-Alive");
}

void HttpClientTask::reset_response()
{
    size_t limit = this->resp.get_size_limit();
    this->resp = protocol::HttpResponse();
    this->resp.set_size_limit(limit);
    error_detail_ = nullptr; // of an earlier attempt
    if (method_is(this->req, "HEAD"))
        this->resp.parse_zero_body();
    this->resp.set_feedback(&resume_);
    if (head_callback_)
        this->resp.set_head_hook(&HttpClientTask::on_head, this);
}

int HttpClientTask::on_head(protocol::HttpMessage *msg, void *ctx)
{
    auto *task = static_cast<HttpClientTask *>(ctx);
    if (task->follows(*static_cast<protocol::HttpResponse *>(msg)))
        return 0;
    task->head_passed_ = true;
    return task->head_callback_(task);
}

bool HttpClientTask::follows(const protocol::HttpResponse& resp) const
{
    // Also one without a usable Location: redirect() ends the task with
    // that error, and this response is not its result either.
    const char *status = resp.get_status_code();
    return is_redirect(status ? atoi(status) : 0) && redirects_ < redirect_max_;
}

void HttpClientTask::ReadResume::set(const std::shared_ptr<ClientConnection>& conn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    conn_ = conn;
    loop_ = conn ? &conn->context() : nullptr;
}

void HttpClientTask::ReadResume::resume_input()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loop_)
        return;
    boost::asio::post(*loop_, [conn = conn_] {
        if (std::shared_ptr<ClientConnection> c = conn.lock())
            c->resume_read();
    });
}

void HttpClientTask::open()
{
    open_stream(target_.host, target_.port, target_.https);
}

void HttpClientTask::open_failed(int state, int error)
{
    if (conn_)
        error_detail_ = conn_->conn->verify_error();
    fail(state, error);
}

void HttpClientTask::start(bool)
{
    write_request([this](int state, int error) { on_sent(state, error); });
}

void HttpClientTask::on_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (body_source_ || !retry_stale(stale()))
            fail(state, error);
        return;
    }
    if (body_source_ && !body_ended_) {
        send_piece();
        return;
    }
    resume_.set(conn_->conn);
    conn_->conn->read(message_in(), endpoint_params().response_timeout, this->receive_timeo,
                      this->watch_timeo,
                      [this](int state, int error) { on_received(state, error); });
}

int HttpClientTask::BodyPiece::encode(struct iovec vectors[], int max)
{
    if (max < 1) {
        errno = EOVERFLOW;
        return -1;
    }
    vectors[0].iov_base = &bytes[0];
    vectors[0].iov_len = bytes.size();
    return 1;
}

void HttpClientTask::send_piece()
{
    constexpr size_t PieceSize = 64 * 1024;
    // Room for a chunk's size line before the data and its CRLF after.
    constexpr size_t Line = 18;
    bool chunked = this->req.is_chunked();
    std::string& out = piece_.bytes;
    out.resize(Line + PieceSize + 2);
    if (!wake_->loop) {
        // Before the first read, so that no wake() between the read's
        // EAGAIN and the wait can be lost.
        std::lock_guard<std::mutex> lock(wake_->mutex);
        wake_->loop = &conn_->conn->context();
    }
    errno = 0;
    ssize_t n = body_source_->read_body(&out[Line], PieceSize);
    if (n < 0 && errno == EAGAIN) {
        body_waiting_ = true;
        return;
    }
    if (n < 0) {
        fail(WFT_STATE_SYS_ERROR, errno ? errno : EIO);
        return;
    }
    if (n == 0)
        body_ended_ = true;
    if (!chunked) {
        if (n == 0) {
            on_sent(WFT_STATE_SUCCESS, 0);
            return;
        }
        out.erase(0, Line);
        out.resize(size_t(n));
    } else {
        char line[Line + 1];
        int len = snprintf(line, sizeof line, "%zx\r\n", size_t(n));
        out.replace(0, Line, line, size_t(len));
        out.resize(size_t(len) + size_t(n));
        out += "\r\n";
    }
    int timeout = this->send_timeo >= 0 ? this->send_timeo : endpoint_params().response_timeout;
    conn_->conn->write(&piece_, timeout, [this](int state, int error) { on_sent(state, error); });
}

void HttpClientTask::wake_source()
{
    if (!body_waiting_)
        return;
    body_waiting_ = false;
    send_piece();
}

// Whether a failed exchange on a pooled connection may go again: nothing
// of the response arrived (the peer closed it while it idled), and the
// method may be repeated (the peer may have acted on the request before it
// closed).
bool HttpClientTask::stale()
{
    const ClientConnection& conn = *conn_->conn;
    return conn.bytes_received() == 0 && conn.timeout_reason() == TOR_NOT_TIMEOUT &&
           is_idempotent(this->req);
}

void HttpClientTask::on_received(int state, int error)
{
    resume_.set(nullptr);
    if (state == WFT_STATE_SUCCESS) {
        on_response();
        return;
    }
    // What followed the head may have gone on already (a sink's consumer):
    // the request is not made again.
    if (head_passed_)
        retries_ = retry_max_;
    if (state == WFT_STATE_SYS_ERROR && (error == ECONNRESET || error == EPIPE) &&
        retry_stale(stale()))
        return;

    protocol::HttpResponse& resp = this->resp;
    bool ended = state == WFT_STATE_SYS_ERROR && error == ECONNRESET;
    const ClientConnection& conn = *conn_->conn;
    if (ended && stream_end(conn) == PeerClosed && resp.is_header_complete() &&
        !resp.is_chunked() && !resp.has_content_length_header() && resp.end_parsing()) {
        // The body ran until the peer closed: that is its end. Not so after
        // a reset, which may have dropped bytes still on their way, nor
        // after a TLS stream's FIN without close_notify, which anyone on
        // the path can forge.
        release(false);
        on_response();
        return;
    }
    // Any other end before the response is complete is a failure, however
    // much arrived: a truncated body must not pass for the whole one.
    if (ended)
        error_detail_ =
            cut_detail(stream_end(conn), conn.bytes_received(), resp.is_header_complete());
    // What arrived stays readable; but the end of parsing would complete a
    // body until close, which this end does not: one going to a sink is
    // left open, and the sink has its body_abort when the response goes.
    bool until_close = !resp.is_chunked() && !resp.has_content_length_header();
    if (resp.is_header_complete() && !(until_close && resp.body_sink()))
        resp.end_parsing();
    fail(state, error);
}

void HttpClientTask::on_response()
{
    if (conn_) {
        const char *code = this->resp.get_status_code();
        int idle = idle_timeout();
        bool reusable = this->resp.is_keep_alive() && this->req.is_keep_alive() &&
                        !conn_->conn->has_leftover() && !(code && strcmp(code, "101") == 0) &&
                        idle > 0;
        release(reusable, idle);
    }
    if (redirect())
        return;
    handle(WFT_STATE_SUCCESS, 0);
}

// In ms. The request's Keep-Alive header may raise or lower the task's value, the response's can
// only lower it: with keep_alive_timeo 60000, "timeout=120" in the request gives 120000, and
// "timeout=5" in the response then gives 5000.
int HttpClientTask::idle_timeout() const
{
    int timeout = this->keep_alive_timeo;
    if (timeout < 0 || timeout > MaxKeepAlive)
        timeout = MaxKeepAlive;
    int asked = keep_alive_param(this->req);
    if (asked >= 0)
        timeout = asked;
    // The server closes after its own timeout; a connection it is about to
    // drop is not worth keeping longer.
    int offered = keep_alive_param(this->resp);
    if (offered >= 0 && offered < timeout)
        timeout = offered;
    return timeout;
}

bool HttpClientTask::redirect()
{
    // redirect_max_ is 0 for a body from a source.
    const char *status = this->resp.get_status_code();
    int code = status ? atoi(status) : 0;
    if (!is_redirect(code) || redirects_ >= redirect_max_)
        return false;

    protocol::HttpHeaderCursor cursor(&this->resp);
    std::string location;
    if (!cursor.find("Location", location) || location.empty()) {
        handle(WFT_STATE_TASK_ERROR, WFT_ERR_HTTP_BAD_REDIRECT_HEADER);
        return true;
    }

    ParsedURI uri;
    URIParser::parse(target_.resolve(location), uri);
    HttpTarget next;
    int ret = next.assign(uri);
    protocol::HttpRequest& req = this->req;
    if (ret == 0 && !req.set_request_uri(next.request_uri))
        ret = WFT_ERR_URI_PARSE_FAILED;
    if (ret != 0) {
        handle(WFT_STATE_TASK_ERROR, ret);
        return true;
    }

    redirects_++;
    retries_ = 0;
    stale_retried_ = false;
    if (code <= 303 && !method_is(req, "GET") && !method_is(req, "HEAD"))
        req.set_method("GET");
    req.set_header_pair("Host", next.host_header);
    if (!next.authorization.empty()) {
        req.set_header_pair("Authorization", next.authorization);
    } else if (!target_.same_host(next)) {
        protocol::HttpHeaderCursor erase(&req);
        for (int i = 0; i < MaxHeaderLines && erase.find_and_erase("Authorization"); i++)
            ;
    }
    target_ = std::move(next);
    key_ = target_.pool_key();
    reset_response();
    acquire();
    return true;
}

} // namespace client_detail

void HttpBodySource::wake()
{
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        waker = waker_;
    }
    if (waker)
        waker();
}

WFHttpTask *WFTaskFactory::create_http_task(const std::string& url, int redirect_max, int retry_max,
                                            http_callback_t callback)
{
    return client_detail::new_client_task<client_detail::HttpClientTask>(
        url, redirect_max, retry_max, std::move(callback));
}

WFHttpTask *WFTaskFactory::create_http_task(const ParsedURI& uri, int redirect_max, int retry_max,
                                            http_callback_t callback)
{
    return client_detail::new_client_task<client_detail::HttpClientTask>(
        uri, redirect_max, retry_max, std::move(callback));
}

WFHttpTask *WFTaskFactory::create_http_task(const ParsedURI& uri, int redirect_max, int retry_max,
                                            http_callback_t callback,
                                            http_head_callback_t head_callback,
                                            HttpBodySource *body_source)
{
    auto *task = client_detail::new_client_task<client_detail::HttpClientTask>(
        uri, redirect_max, retry_max, std::move(callback));
    task->set_head_callback(std::move(head_callback));
    task->set_body_source(body_source);
    return task;
}
