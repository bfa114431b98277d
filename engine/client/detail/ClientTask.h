#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/detail/ClientConnection.h"
#include "client/detail/TargetPool.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFNetworkTask.h"

namespace client_detail
{

// The endpoint parameters of the global settings, read once, when the first
// client task runs: like every engine part, the clients keep the settings
// they started with.
const EndpointParams& endpoint_params();

// endpoint_params().max_connections, at least 1: the connections open to
// one target at a time, idle or in use, for every protocol.
size_t max_connections();

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The addresses of host:port: an address literal or a name the DNS cache
// holds at once (handler runs inside the call), any other name looked up
// off the loops, with the answer on loop. False when nobody will look it up
// (process exit): the handler never runs.
bool resolve_target(boost::asio::io_context& loop, const std::string& host, unsigned short port,
                    std::function<void(int state, int error, Endpoints endpoints)> handler);

// A new connection to host:port on loop: resolved as above, connected within
// connect_timeout ms and, with tls, through the handshake with the server
// the URL names. handler(state, error, conn): conn is set once a connection
// was made, failed ones included (its timeout_reason and verify_error tell
// why). A failed connect shortens the name's stay in the DNS cache; process
// exit is WFT_STATE_ABORTED.
void open_stream(
    boost::asio::io_context& loop, const std::string& host, unsigned short port, bool tls,
    int connect_timeout,
    std::function<void(int state, int error, std::shared_ptr<ClientConnection> conn)> handler);

// A stream connection (HTTP, Redis) as TargetPool keeps it, with the face
// the client tasks' skeleton expects of a pooled connection (as
// MariaDbConnection has): its loop, an idle watch, whether it may be used.
struct PooledStream
{
    explicit PooledStream(std::shared_ptr<ClientConnection> c) :
        conn(std::move(c)),
        loop(&conn->context())
    {
    }

    boost::asio::io_context& context() { return *loop; }
    // The handler runs once when the peer closes or speaks unasked, or when
    // timeout ms have passed, unless cancel_watch() comes first; from then
    // on the connection is not alive().
    void watch(int timeout, ClientConnection::Handler handler)
    {
        conn->watch(timeout, [this, handler = std::move(handler)](int state, int error) {
            dead = true;
            handler(state, error);
        });
    }
    void cancel_watch() { conn->cancel(); }
    bool alive() const { return !dead; }
    void close() { conn->cancel(); }

    std::shared_ptr<ClientConnection> conn;
    boost::asio::io_context *loop;
    // Its idle watch fired (it may have after a task took it from the pool):
    // the task opens a new one in its place.
    bool dead = false;
};

// On conn's loop, once conn (idle under key) has ended: closes it and frees
// its slot, unless a task took it first (which then finds it not alive()).
template<class Conn>
void watch_idle(const std::string& key, std::shared_ptr<Conn> conn, int idle_ms)
{
    Conn *raw = conn.get();
    // The handler holds the connection until it runs or the watch is
    // cancelled.
    raw->watch(idle_ms, [key, conn = std::move(conn)](int, int) {
        if (TargetPool<Conn>::instance().forget_idle(key, conn.get())) {
            conn->close();
            TargetPool<Conn>::instance().closed(key);
        }
    });
}

// On conn's loop: a healthy connection its holder is done with goes to the
// oldest task waiting for key, or idles for up to idle_ms. At process exit
// it is closed instead.
template<class Conn>
void give_back(const std::string& key, std::shared_ptr<Conn> conn, int idle_ms)
{
    TargetPool<Conn>& pool = TargetPool<Conn>::instance();
    if (kernel_detail::EventLoops::stopping()) {
        conn->close();
        pool.closed(key);
        return;
    }
    boost::asio::io_context *loop = &conn->context();
    if (pool.checkin(key, conn, loop))
        watch_idle(key, std::move(conn), idle_ms);
}

// What WFTaskFactory's create_*_task give: a new Task, which takes its
// target from url (a bad one is reported when the task runs).
template<class Task, class... Args>
Task *new_client_task(const ParsedURI& uri, Args&&...args)
{
    auto *task = new Task(std::forward<Args>(args)...);
    task->init(uri);
    return task;
}
template<class Task, class... Args>
Task *new_client_task(const std::string& url, Args&&...args)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return new_client_task<Task>(uri, std::forward<Args>(args)...);
}

// The steps every client task takes, whatever its protocol, in the shape of
// a complex client task; the protocol adds its own between them.
//
//   dispatch()   onto an event loop (the caller's own when it is one), never
//                finishing inside the call;
//   begin()      the protocol's checks of its request, then acquire();
//   acquire()    a connection to key_ from TargetPool<Conn>: an idle one
//                (of the task's own loop first; the task moves to the loop
//                of the one it gets), else a slot while fewer than
//                max_connections() are open (open()), else a place in the
//                queue for up to wait_timeout() ms (wait_reason() when it
//                runs out); the wait counts against what follows
//                (time_left());
//   open()       the protocol's new connection under the slot held: a stream
//                one through open_stream(), or its own (MySQL);
//   start(fresh) the protocol's exchange on conn_ (fresh: just opened);
//   fail()       a failure: retried up to retry_max on a new connection
//                under the same slot when it is a system error; the
//                protocol's retry_stale() once when a pooled connection
//                turns out dead and its request may go again;
//   release()    the end of the connection: given back, or closed;
//   handle()     the end of the task: state, error, timeout reason, the
//                slot freed if still held, then the series goes on.
//
// Every step runs on the task's loop. Process exit closes the idle
// connections first (the stop hook), so that their watches do not keep the
// loops busy.
template<class REQ, class RESP, class Conn>
class ClientTask : public WFNetworkTask<REQ, RESP>
{
public:
    using Pool = TargetPool<Conn>;
    using callback_t = std::function<void(WFNetworkTask<REQ, RESP> *)>;

protected:
    ClientTask(int retry_max, callback_t&& callback) :
        WFNetworkTask<REQ, RESP>(WFGlobal::get_scheduler(), std::move(callback)),
        retry_max_(retry_max)
    {
    }

    CommMessageOut *message_out() override { return &this->req; }
    CommMessageIn *message_in() override { return &this->resp; }

    void dispatch() override
    {
        if (kernel_detail::EventLoops::stopping()) {
            handle(WFT_STATE_ABORTED, 0);
            return;
        }
        register_stop_hook();
        loop_ = &kernel_detail::EventLoops::instance().here_or_next();
        // Always through the loop's queue: the callback must never run
        // inside this call, not even for a request that was bad from the
        // start.
        boost::asio::post(*loop_, [this] { begin(); });
    }

    void handle(int state, int error) override
    {
        this->state = state;
        this->error = error;
        if (state != WFT_STATE_SYS_ERROR || error != ETIMEDOUT)
            this->timeout_reason = TOR_NOT_TIMEOUT;
        if (holds_slot_)
            release(false);
        conn_.reset();
        wait_.reset();
        this->subtask_done();
    }

    virtual void begin() = 0;
    virtual void open() = 0;
    virtual void start(bool fresh) = 0;
    // Before an attempt goes again: what the last one left in the response.
    virtual void restart() {}
    // A new attempt that holds no slot (a retry after a wait that timed
    // out, say): acquire(), or the protocol's way to a connection.
    virtual void attempt() { acquire(); }
    // All slots taken and the task asked not to queue (acquire(false)): true
    // when it went elsewhere (a shared connection), and is no longer here.
    virtual bool on_full() { return false; }
    virtual int wait_timeout() const { return endpoint_params().connect_timeout; }
    virtual int wait_reason() const { return TOR_CONNECT_TIMEOUT; }

    void acquire(bool queue = true)
    {
        this->timeout_reason = TOR_NOT_TIMEOUT;
        asked_at_ = std::chrono::steady_clock::now();
        waited_ = false;
        // Runs on the task's loop after this call has returned, so wait_ is
        // set by then. The task lives until the grant has come: its wait
        // ends only through the grant, or through the timer after cancel()
        // has taken it out of the queue.
        boost::asio::io_context *home = loop_;
        typename Pool::Grant grant = [this, home](std::shared_ptr<Conn> conn,
                                                  boost::asio::io_context *loop) {
            boost::asio::post(*home, [this, conn = std::move(conn), loop]() mutable {
                wait_->settled = true;
                wait_->timer.cancel();
                wait_.reset();
                holds_slot_ = true;
                if (conn)
                    take(std::move(conn), loop);
                else
                    open();
            });
        };
        Pool& pool = Pool::instance();
        typename Pool::Checkout out = pool.checkout(key_, max_connections(), grant, loop_, queue);
        if (out.kind == Pool::Checkout::Full) {
            if (on_full())
                return;
            out = pool.checkout(key_, max_connections(), std::move(grant), loop_);
        }
        switch (out.kind) {
        case Pool::Checkout::Idle:
            holds_slot_ = true;
            take(std::move(out.conn), out.loop);
            return;
        case Pool::Checkout::Open:
            holds_slot_ = true;
            open();
            return;
        case Pool::Checkout::Queued:
        case Pool::Checkout::Full: break;
        }
        waited_ = true;
        auto wait = std::make_shared<Wait>(*loop_);
        wait->ticket = out.ticket;
        wait_ = wait;
        int timeout = wait_timeout();
        if (timeout < 0)
            return;
        wait->timer.expires_after(std::chrono::milliseconds(timeout));
        wait->timer.async_wait([this, wait](const boost::system::error_code& ec) {
            if (ec || wait->settled)
                return;
            // False: the grant is on its way here and settles the wait.
            if (!Pool::instance().cancel(key_, wait->ticket))
                return;
            wait->settled = true;
            wait_.reset();
            this->timeout_reason = wait_reason();
            fail(WFT_STATE_SYS_ERROR, ETIMEDOUT);
        });
    }

    // What is left of timeout ms since acquire() (at least 1; -1 for no
    // limit): a wait for a slot counts against the steps after it.
    int time_left(int timeout) const
    {
        if (timeout < 0)
            return -1;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked_at_)
                          .count();
        return int(std::max<long long>(timeout - waited, 1));
    }

    // Closes the connection in use; the slot stays held.
    void drop_connection()
    {
        if (conn_) {
            conn_->close();
            conn_.reset();
        }
    }

    // The end of the connection in use: given back (idling for up to idle_ms
    // when nobody waits) when reusable, else closed; either frees the slot.
    void release(bool reusable, int idle_ms = 0)
    {
        if (!holds_slot_) {
            drop_connection();
            return;
        }
        holds_slot_ = false;
        if (conn_ && reusable) {
            give_back(key_, std::move(conn_), idle_ms);
            return;
        }
        drop_connection();
        Pool::instance().closed(key_);
    }

    // A failure of the attempt: a system error goes again, up to retry_max
    // times, on a new connection (under the slot still held, else through
    // the queue); anything else ends the task.
    void fail(int state, int error)
    {
        if constexpr (std::is_same<Conn, PooledStream>::value) {
            if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT && conn_)
                this->timeout_reason = conn_->conn->timeout_reason();
        }
        drop_connection();
        if (state == WFT_STATE_SYS_ERROR && retries_ < retry_max_) {
            retries_++;
            restart();
            if (holds_slot_) {
                asked_at_ = std::chrono::steady_clock::now();
                waited_ = false;
                open();
            } else {
                attempt();
            }
            return;
        }
        release(false);
        handle(state, error);
    }

    // A connection from the pool that died while it idled (a restarted
    // server, its own idle limit): nothing of an answer came, so the request
    // goes again, once, on a new connection under the same slot, when it
    // may (repeatable: the protocol's word). False: the caller fails.
    bool retry_stale(bool repeatable)
    {
        if (!reused_ || stale_retried_ || !conn_ || !repeatable)
            return false;
        stale_retried_ = true;
        drop_connection();
        restart();
        open();
        return true;
    }

    // A connection opened under the slot held is ready: the exchange starts.
    void opened(std::shared_ptr<Conn> conn)
    {
        conn_ = std::move(conn);
        reused_ = false;
        start(true);
    }

    // open() of a stream protocol: a new connection to host:port (TLS with
    // tls) within what is left of the connect timeout, then start(true); a
    // failure goes to open_failed() with conn_ the failed connection, if
    // one was made.
    void open_stream(const std::string& host, unsigned short port, bool tls)
    {
        static_assert(std::is_same<Conn, PooledStream>::value, "a stream connection");
        reused_ = false;
        client_detail::open_stream(
            *loop_, host, port, tls, time_left(endpoint_params().connect_timeout),
            [this](int state, int error, std::shared_ptr<ClientConnection> conn) {
                std::shared_ptr<PooledStream> stream;
                if (conn)
                    stream = std::make_shared<PooledStream>(std::move(conn));
                if (state != WFT_STATE_SUCCESS) {
                    conn_ = std::move(stream);
                    open_failed(state, error);
                    return;
                }
                opened(std::move(stream));
            });
    }
    virtual void open_failed(int state, int error) { fail(state, error); }

    // The task's request on a stream connection: the prepare callback first,
    // then every byte, each wait within the task's send timeout (else the
    // response timeout).
    void write_request(ClientConnection::Handler done)
    {
        if (this->prepare)
            this->prepare(this);
        int timeout = this->send_timeo >= 0 ? this->send_timeo : endpoint_params().response_timeout;
        conn_->conn->write(message_out(), timeout, std::move(done));
    }

    // The task waited in the queue for its connection.
    bool waited() const { return waited_; }

    boost::asio::io_context *loop_ = nullptr;
    std::string key_; // of the target; acquire() uses it
    std::shared_ptr<Conn> conn_;
    bool reused_ = false;        // conn_ came from the pool
    bool stale_retried_ = false; // retry_stale() went
    bool holds_slot_ = false;    // counted among key_'s open connections
    int retry_max_;
    int retries_ = 0;

private:
    // A task's place in its target's queue. The timer runs on the task's
    // loop, as does the grant (posted there); whichever comes first settles
    // it.
    struct Wait
    {
        explicit Wait(boost::asio::io_context& ioc) : timer(ioc) {}
        boost::asio::steady_timer timer;
        uint64_t ticket = 0;
        bool settled = false;
    };

    // An idle connection the task now holds the slot of.
    void take(std::shared_ptr<Conn> conn, boost::asio::io_context *loop)
    {
        if (loop != loop_) {
            // A connection is used on its own loop only.
            loop_ = loop;
            boost::asio::post(*loop_, [this, conn = std::move(conn), loop]() mutable {
                take(std::move(conn), loop);
            });
            return;
        }
        conn->cancel_watch();
        // After a pooled connection was found dead, the others idle beside
        // it (a restarted server) are not trusted either: a new one takes
        // the slot.
        if (!conn->alive() || stale_retried_) {
            conn->close();
            reused_ = false;
            open();
            return;
        }
        conn_ = std::move(conn);
        reused_ = true;
        start(false);
    }

    static void register_stop_hook()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            kernel_detail::EventLoops::instance().add_stop_hook([] {
                for (auto& [key, conn] : Pool::instance().take_all_idle()) {
                    boost::asio::post(conn->context(), [key = key, conn = conn] {
                        conn->close();
                        Pool::instance().closed(key);
                    });
                }
            });
        });
    }

    bool waited_ = false;
    std::chrono::steady_clock::time_point asked_at_;
    std::shared_ptr<Wait> wait_;
};

} // namespace client_detail
