#pragma once

#include <functional>
#include <memory>
#include <stddef.h>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "workflow/Communicator.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFMemoryExchange.h"
#include "workflow/WFNetworkTask.h"
#include "workflow/WFServerTask.h"

enum TransportType
{
    TT_TCP,
    TT_TCP_SSL,
};

// Durations in milliseconds, -1 = unlimited.
struct WFServerParams
{
    enum TransportType transport_type; // TT_TCP (TT_TCP_SSL: TLS, needs cert and key)
    // Accepting beyond it closes the least recently used idle keep-alive
    // connection, or refuses the new one when none idles.
    size_t max_connections;
    // Every single read or write must progress within it.
    int peer_response_timeout;
    // A whole request, from its first byte.
    int receive_timeout;
    // Idle time between requests; copied into each task, whose value after
    // its reply decides.
    int keep_alive_timeout;
    // Start line, headers and body together, in bytes.
    size_t request_size_limit;
    // The TLS handshake of an accepted connection.
    int ssl_accept_timeout;
    // The start line and header block of a request, from its first byte
    // (however steadily they trickle in); past it the connection closes
    // without a reply.
    int header_timeout;
    // After an error reply (400, 413, 503) or a closing reply sent while
    // the peer was still sending, the server shuts its sending side and
    // reads and discards at most linger_bytes for at most linger_timeout
    // (and no longer than peer_response_timeout) before it closes, so that
    // the peer reads the reply rather than a reset. 0 for either closes at
    // once.
    size_t linger_bytes;
    int linger_timeout;
};

static constexpr struct WFServerParams SERVER_PARAMS_DEFAULT = {
    /* .transport_type        = */ TT_TCP,
    /* .max_connections       = */ 2000,
    /* .peer_response_timeout = */ 10 * 1000,
    /* .receive_timeout       = */ -1,
    /* .keep_alive_timeout    = */ 60 * 1000,
    /* .request_size_limit    = */ (size_t)-1,
    /* .ssl_accept_timeout    = */ 10 * 1000,
    /* .header_timeout        = */ 60 * 1000,
    /* .linger_bytes          = */ 1 << 20,
    /* .linger_timeout        = */ 2 * 1000,
};

static constexpr struct WFServerParams HTTP_SERVER_PARAMS_DEFAULT = SERVER_PARAMS_DEFAULT;

namespace server_detail
{
class ServerCore;
}

// A listening server: accepts connections on the engine's event loops, reads
// requests, asks new_session() for one session (task) per request and sends
// its reply. All start forms return 0, or -1 with errno (EADDRINUSE for a
// port held by any socket, also of another process: SO_REUSEADDR is set,
// SO_REUSEPORT never). The TLS forms take PEM certificate-chain and key
// files.
//
// Stopping: shutdown() closes the listening socket at once, and so every
// connection that has no request in hand: idle keep-alive ones, those in
// a TLS handshake and those whose request has not fully arrived (closed
// without a reply). Requests already received are processed and answered,
// and their connections closed after the reply; push streams end.
// wait_finish() returns when every connection is closed and every request's
// series has ended; the server may then start again (EBUSY until then).
// stop() is both. Any of them may be called from several threads at once.
//
// Threads: off the engine, stop() and wait_finish() block until the run
// has ended. On an engine thread (a handler, a task's callback, a go task)
// nothing waits, as the run cannot end while that thread is held: stop()
// and shutdown() begin the stop and return, and the run ends once the work
// in hand is done; wait_finish() returns at once. A thread of the
// application (main) waits for that end with wait_finish() or stop(). A
// server destroyed on an engine thread before its run has ended ends the
// process (stop_for_destruction).
class WFServerBase : protected CommService
{
public:
    explicit WFServerBase(const struct WFServerParams *params);
    ~WFServerBase() override;

    int start(unsigned short port); // IPv4, all addresses
    int start(int family, unsigned short port);
    int start(const char *host, unsigned short port);
    int start(int family, const char *host, unsigned short port);
    int start(const struct sockaddr *bind_addr, socklen_t addrlen);

    int start(unsigned short port, const char *cert_file, const char *key_file);
    int start(int family, unsigned short port, const char *cert_file, const char *key_file);
    int start(const char *host, unsigned short port, const char *cert_file, const char *key_file);
    int start(int family, const char *host, unsigned short port, const char *cert_file,
              const char *key_file);
    int start(const struct sockaddr *bind_addr, socklen_t addrlen, const char *cert_file,
              const char *key_file);

    // Serves a socket bound by the caller (listen() is called on it). The
    // server owns it from then on and closes it on shutdown.
    int serve(int listen_fd);
    int serve(int listen_fd, const char *cert_file, const char *key_file);

    void stop();
    void shutdown();
    void wait_finish();

    // The bound address (after a start on port 0, the chosen port). -1 with
    // ENOTCONN when not listening, ENOBUFS when *addrlen is too small.
    int get_listen_addr(struct sockaddr *addr, socklen_t *addrlen) const;

    // Connections currently open (accepted and not yet closed).
    size_t get_conn_count() const;

    const struct WFServerParams *get_params() const { return &this->params; }

    // Runs input, the bytes a client would send on one connection, through
    // the server without a socket and returns at once; the handle tells
    // what the server sent back (WFMemoryExchange.h). The server need not
    // have been started: its parameters, new_session() and process are all
    // an exchange uses. The peer address the sessions report is peer, or
    // 127.0.0.1 port 0. A started server that is stopping (from shutdown()
    // on, until it is started again) takes none: the exchange is finished at
    // once with ESHUTDOWN. stop() and wait_finish() wait for running exchanges as for
    // connections, and shutdown() ends their push streams; an exchange in
    // flight does not keep start() from serving. Exchanges are no
    // connections for get_conn_count() and max_connections, and the read
    // and write timeouts do not apply (the input is all there, the output
    // takes everything).
    WFMemoryExchange exchange(std::string input);
    WFMemoryExchange exchange(std::string input, const struct sockaddr *peer, socklen_t peer_len);

protected:
    // Written by the owner before the start; read by the engine from then on.
    struct WFServerParams params;

    // For destructors, first thing: stop(), then, if the run still goes on
    // (only on an engine thread, where stop() does not wait), a message on
    // standard error and abort(), as what the run uses is about to be
    // destroyed under it.
    void stop_for_destruction();

    // Called by start() and serve() once the last run has ended and before
    // the socket is watched (also when listening then fails), on the
    // caller's thread: where a subclass clears what its stop set.
    virtual void on_start() {}

private:
    int start_listening(int fd, const char *cert_file, const char *key_file);

    std::unique_ptr<server_detail::ServerCore> core_;

    friend class server_detail::ServerCore;
};

// A server whose requests are REQ and replies RESP (classes derived from
// protocol::HttpRequest and protocol::HttpResponse, default constructible).
// process runs once per request, on the event loop that received it, as the
// first step of the request's series.
template<class REQ, class RESP>
class WFServer : public WFServerBase
{
public:
    using process_type = std::function<void(WFNetworkTask<REQ, RESP> *)>;

    WFServer(const struct WFServerParams *params, process_type proc) :
        WFServerBase(params),
        process(std::move(proc))
    {
    }

    explicit WFServer(process_type proc) :
        WFServerBase(&SERVER_PARAMS_DEFAULT),
        process(std::move(proc))
    {
    }

protected:
    // Called once per request, when its first bytes arrive; seq is the
    // request's index on the connection (0 first). The default makes a
    // WFServerTask for process with the server's keep-alive and receive
    // timeouts and request size limit.
    CommSession *new_session(long long seq, CommConnection *conn) override;

    process_type process;
};

template<class REQ, class RESP>
CommSession *WFServer<REQ, RESP>::new_session(long long, CommConnection *)
{
    auto *task = new WFServerTask<REQ, RESP>(this, WFGlobal::get_scheduler(), this->process);
    task->set_keep_alive(this->params.keep_alive_timeout);
    task->set_receive_timeout(this->params.receive_timeout);
    task->get_req()->set_size_limit(this->params.request_size_limit);
    return task;
}
