#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/detail/HttpTarget.h"
#include "workflow/WFHttpTask.h"

class ParsedURI;

namespace client_detail
{

class ClientConnection;
class ConnectionPool;

// The task behind WFTaskFactory::create_http_task (behaviour: WFHttpTask.h).
//
// Threads: dispatch() may come from any thread; it hands the task to an
// event loop (the caller's own when it is one) and from then on every step
// of the task runs on that loop: pool lookup, connect, TLS, write, read,
// redirects, retries, and finally subtask_done(), so the callback and the
// rest of the series run there too. Only getaddrinfo runs elsewhere, on the
// blocking pool, with the task waiting for its result.
//
// Ownership: the engine deletes the task after its callback (see
// WFNetworkTask::done). The connection in use is shared with the handlers
// of its pending I/O; when the task ends it goes back to the loop's idle
// pool or is closed.
class HttpClientTask : public WFHttpTask
{
public:
    HttpClientTask(int redirect_max, int retry_max, http_callback_t&& callback);

    // Pre-fills the request from uri; a bad URI is remembered and reported
    // when the task runs.
    void init(const ParsedURI& uri);

    const char *get_error_detail() const override { return error_detail_; }

protected:
    void dispatch() override;
    CommMessageOut *message_out() override { return &this->req; }
    CommMessageIn *message_in() override { return &this->resp; }
    // The end of the task: records state and error, then finishes it.
    void handle(int state, int error) override;

private:
    void begin();
    void prepare_request();
    void attempt();
    void resolve();
    void on_resolved(int state, int error, std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void on_connected(int state, int error);
    void on_handshake(int state, int error);
    void send();
    void on_sent(int state, int error);
    void on_received(int state, int error);
    void on_response();
    bool redirect();
    void fail(int state, int error);
    bool retry_stale();
    // Into the loop's idle pool for idle_ms when reusable, else closed.
    void release_connection(bool reusable, int idle_ms = 0);
    void reset_response();
    int idle_timeout() const;

    HttpTarget target_;
    std::string pool_key_; // target_.pool_key()
    int init_error_ = 0;   // WFT_ERR_* found at creation
    int redirect_max_;
    int retry_max_;
    int redirects_ = 0;
    int retries_ = 0;
    boost::asio::io_context *loop_ = nullptr;
    ConnectionPool *pool_ = nullptr; // loop_'s
    std::shared_ptr<ClientConnection> conn_;
    bool reused_ = false;                // conn_ came from the idle pool
    bool from_peer_ = false;             // the request was received and moved in
    const char *error_detail_ = nullptr; // get_error_detail()
};

} // namespace client_detail
