#include "client/detail/MySQLClientTask.h"

#include <errno.h>
#include <strings.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "client/detail/ClientSslContext.h"
#include "client/detail/HostResolver.h"
#include "client/detail/TargetPool.h"
#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"

namespace client_detail
{

using kernel_detail::EventLoops;
using Pool = TargetPool<MariaDbConnection>;

namespace
{

constexpr int IdleTimeout = 60 * 1000;

// Read once, when the first MySQL task runs.
const EndpointParams& endpoint_params()
{
    static const EndpointParams params = WFGlobal::get_global_settings()->endpoint_params;
    return params;
}

size_t connection_cap()
{
    size_t cap = endpoint_params().max_connections;
    return cap == 0 ? 1 : cap;
}

// Statements that would change a pooled connection's state for whoever
// uses it next.
bool is_refused(const std::string& query)
{
    static const char *const prefixes[] = {"USE ", "SET NAMES ", "SET CHARSET ",
                                           "SET CHARACTER SET "};
    for (const char *p : prefixes) {
        size_t n = strlen(p);
        if (query.size() >= n && strncasecmp(query.data(), p, n) == 0)
            return true;
    }
    return false;
}

// On conn's loop, right after conn went idle: closes it when the server
// sends or closes, or its idle time is over, unless a task took it first.
void watch_idle(const std::string& key, const std::shared_ptr<MariaDbConnection>& conn)
{
    MariaDbConnection *raw = conn.get();
    conn->watch(IdleTimeout, [key, raw](int, int) {
        // raw is alive: its pending handler holds a reference.
        if (Pool::instance().forget_idle(key, raw)) {
            raw->close();
            Pool::instance().closed(key);
        }
    });
}

// On conn's loop: to the oldest waiting task, or idle.
void checkin_here(const std::string& key, const std::shared_ptr<MariaDbConnection>& conn)
{
    if (EventLoops::stopping()) {
        conn->close();
        Pool::instance().closed(key);
        return;
    }
    if (Pool::instance().checkin(key, conn, &conn->context()))
        watch_idle(key, conn);
}

// At process exit idle connections are closed, so that their watches do
// not keep the loops busy.
void register_stop_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        EventLoops::instance().add_stop_hook([] {
            for (auto& [key, conn] : Pool::instance().take_all_idle()) {
                boost::asio::post(conn->context(), [key = key, conn = conn] {
                    conn->close();
                    Pool::instance().closed(key);
                });
            }
        });
    });
}

} // namespace

MySQLClientTask::MySQLClientTask(int retry_max, mysql_callback_t&& callback) :
    WFMySQLTask(WFGlobal::get_scheduler(), std::move(callback)),
    retry_max_(retry_max)
{
}

void MySQLClientTask::init(const ParsedURI& uri)
{
    init_error_ = target_.assign(uri);
    if (!init_error_)
        pool_key_ = target_.pool_key();
}

void MySQLClientTask::dispatch()
{
    if (EventLoops::stopping()) {
        handle(WFT_STATE_ABORTED, 0);
        return;
    }
    register_stop_hook();
    loop_ = &EventLoops::instance().here_or_next();
    boost::asio::post(*loop_, [this] { begin(); });
}

void MySQLClientTask::handle(int state, int error)
{
    this->state = state;
    this->error = error;
    if (state != WFT_STATE_SYS_ERROR || error != ETIMEDOUT)
        this->timeout_reason = TOR_NOT_TIMEOUT;
    wait_timer_.reset();
    this->subtask_done();
}

void MySQLClientTask::begin()
{
    if (init_error_) {
        handle(WFT_STATE_TASK_ERROR, init_error_);
        return;
    }
    if (this->req.query_is_unset()) {
        handle(WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_QUERY_NOT_SET);
        return;
    }
    if (is_refused(this->req.get_query())) {
        handle(WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_COMMAND_DISALLOWED);
        return;
    }
    checkout();
}

void MySQLClientTask::checkout()
{
    this->timeout_reason = TOR_NOT_TIMEOUT;
    this->resp.clear();
    waited_ = false;
    wait_timed_out_ = false;
    // The grant comes from the thread that freed a connection; the task
    // takes it on its own loop, where its wait timer runs. An idle
    // connection of the task's loop comes first: the task need not move,
    // and its reply is written on the loop that made it.
    Pool::Checkout out = Pool::instance().checkout(
        pool_key_, connection_cap(),
        [this](std::shared_ptr<MariaDbConnection> conn, boost::asio::io_context *loop) {
            boost::asio::post(*loop_, [this, conn = std::move(conn), loop]() mutable {
                on_granted(std::move(conn), loop);
            });
        },
        loop_);
    switch (out.kind) {
    case Pool::Checkout::Idle:
        holds_slot_ = true;
        on_granted(std::move(out.conn), out.loop);
        return;
    case Pool::Checkout::Open:
        holds_slot_ = true;
        open();
        return;
    case Pool::Checkout::Queued:
    case Pool::Checkout::Full: // only when asked not to queue, which this task never does
        break;
    }
    ticket_ = out.ticket;
    waited_ = true;
    int timeout = endpoint_params().response_timeout;
    if (timeout < 0)
        return;
    wait_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    wait_timer_ = std::make_unique<boost::asio::steady_timer>(*loop_);
    wait_timer_->expires_at(wait_deadline_);
    wait_timer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            on_wait_timeout();
    });
}

void MySQLClientTask::on_wait_timeout()
{
    if (!Pool::instance().cancel(pool_key_, ticket_)) {
        // The grant is on its way: on_granted passes it on.
        wait_timed_out_ = true;
        return;
    }
    wait_timer_.reset();
    this->timeout_reason = TOR_WAIT_TIMEOUT;
    fail(WFT_STATE_SYS_ERROR, ETIMEDOUT);
}

void MySQLClientTask::on_granted(std::shared_ptr<MariaDbConnection> conn,
                                 boost::asio::io_context *loop)
{
    if (wait_timer_) {
        wait_timer_->cancel();
        wait_timer_.reset();
    }
    if (wait_timed_out_) {
        if (conn) {
            boost::asio::post(*loop, [key = pool_key_, conn] { checkin_here(key, conn); });
        } else {
            Pool::instance().closed(pool_key_);
        }
        this->timeout_reason = TOR_WAIT_TIMEOUT;
        fail(WFT_STATE_SYS_ERROR, ETIMEDOUT);
        return;
    }
    holds_slot_ = true;
    if (!conn) {
        open();
        return;
    }
    if (loop != loop_) {
        // The connection's loop is where it may be used.
        loop_ = loop;
        boost::asio::post(*loop_,
                          [this, conn = std::move(conn)]() mutable { use(std::move(conn)); });
        return;
    }
    use(std::move(conn));
}

void MySQLClientTask::use(std::shared_ptr<MariaDbConnection> conn)
{
    conn->cancel_watch();
    if (!conn->alive()) {
        // The server closed it while it idled (a restart, its own idle
        // limit): nothing was sent, so a new connection takes its place
        // under the same slot.
        conn->close();
        open();
        return;
    }
    conn_ = std::move(conn);
    reused_ = true;
    send();
}

void MySQLClientTask::open()
{
    reused_ = false;
    conn_.reset();
    endpoints_.clear();
    next_endpoint_ = 0;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    if (HostResolver::resolve_numeric(target_.host, target_.port, endpoints)) {
        on_resolved(WFT_STATE_SUCCESS, 0, std::move(endpoints));
        return;
    }
    int ret = HostResolver::resolve(
        *loop_, target_.host, target_.port,
        [this](int state, int error, std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
            on_resolved(state, error, std::move(endpoints));
        });
    if (ret < 0) {
        drop_connection();
        handle(WFT_STATE_ABORTED, 0);
    }
}

void MySQLClientTask::on_resolved(int state, int error,
                                  std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    if (state != WFT_STATE_SUCCESS) {
        fail(state, error);
        return;
    }
    endpoints_ = std::move(endpoints);
    login_next();
}

void MySQLClientTask::login_next()
{
    MariaDbLogin login;
    login.port = target_.port;
    login.user = target_.user;
    login.password = target_.password;
    login.db = target_.db;
    login.charset = target_.charset;
    login.tls = target_.tls;
    if (target_.tls)
        ClientSslContext::trust_settings(&login.ca_file, &login.ca_dir, &login.verify);

    conn_ = std::make_shared<MariaDbConnection>(*loop_);
    int timeout = endpoint_params().connect_timeout;
    std::vector<boost::asio::ip::tcp::endpoint> unused;
    bool numeric = HostResolver::resolve_numeric(target_.host, target_.port, unused);
    if (!target_.tls || numeric) {
        login.address = endpoints_[next_endpoint_].address().to_string();
        conn_->login(login, timeout, [this](int state, int error) { on_login(state, error); });
        return;
    }

    // The certificate must name the host of the URL, which libmariadb
    // checks against the name it connected to: it looks the name up
    // itself, off the loops.
    login.address = target_.host;
    next_endpoint_ = endpoints_.size() - 1; // no other address to try
    auto conn = conn_;
    boost::asio::io_context *loop = loop_;
    int ret = HostResolver::pool().submit([this, conn, login, loop, timeout] {
        conn->start_login(login);
        boost::asio::post(*loop, [this, conn, timeout] {
            conn->continue_login(timeout, [this](int state, int error) { on_login(state, error); });
        });
    });
    if (ret < 0) {
        drop_connection();
        handle(WFT_STATE_ABORTED, 0);
    }
}

void MySQLClientTask::on_login(int state, int error)
{
    if (state == WFT_STATE_SUCCESS) {
        if (!target_.charset_results.empty())
            set_names();
        else
            send();
        return;
    }
    if (state == WFT_STATE_TASK_ERROR &&
        (error == WFT_ERR_MYSQL_ACCESS_DENIED || error == WFT_ERR_MYSQL_HOST_NOT_ALLOWED)) {
        const MariaDbError& packet = conn_->server_error();
        this->resp.error_code_ = packet.code;
        this->resp.error_msg_ = packet.message;
        this->resp.sql_state_ = packet.sql_state;
    }
    if (state == WFT_STATE_SYS_ERROR && error != ETIMEDOUT &&
        next_endpoint_ + 1 < endpoints_.size()) {
        // The next address of the name, under the same slot.
        conn_->close();
        next_endpoint_++;
        login_next();
        return;
    }
    if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT)
        this->timeout_reason = TOR_CONNECT_TIMEOUT;
    fail(state, error);
}

void MySQLClientTask::set_names()
{
    sets_.clear();
    error_ = MariaDbError();
    conn_->query("SET NAMES " + target_.charset_results, -1, endpoint_params().response_timeout,
                 &sets_, &error_, [this](int state, int error) {
                     if (state != WFT_STATE_SUCCESS) {
                         if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT)
                             this->timeout_reason = TOR_TRANSMIT_TIMEOUT;
                         fail(state, error);
                         return;
                     }
                     if (error_.code != 0) {
                         fail(WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_INVALID_CHARACTER_SET);
                         return;
                     }
                     send();
                 });
}

int MySQLClientTask::first_wait_timeout() const
{
    if (!waited_)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    wait_deadline_ - std::chrono::steady_clock::now())
                    .count();
    int timeout = endpoint_params().response_timeout;
    if (timeout < 0)
        return -1;
    return left < 1 ? 1 : (left < timeout ? int(left) : timeout);
}

void MySQLClientTask::send()
{
    sets_.clear();
    error_ = MariaDbError();
    conn_->query(this->req.get_query(), first_wait_timeout(), endpoint_params().response_timeout,
                 &sets_, &error_, [this](int state, int error) { on_answer(state, error); });
}

bool MySQLClientTask::is_read_query() const
{
    const std::string& q = this->req.get_query();
    size_t i = 0;
    while (i < q.size() && isspace((unsigned char)q[i]))
        i++;
    size_t start = i;
    while (i < q.size() && isalpha((unsigned char)q[i]))
        i++;
    std::string word = q.substr(start, i - start);
    static const char *const reads[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN"};
    bool read = false;
    for (const char *r : reads)
        read = read || strcasecmp(word.c_str(), r) == 0;
    if (!read)
        return false;
    // One statement only: a ';' may end the text, nothing may follow it.
    size_t semi = q.find(';', i);
    if (semi == std::string::npos)
        return true;
    for (size_t j = semi; j < q.size(); j++) {
        if (q[j] != ';' && !isspace((unsigned char)q[j]))
            return false;
    }
    return true;
}

void MySQLClientTask::on_answer(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (reused_ && !stale_retried_ && state == WFT_STATE_SYS_ERROR && error != ETIMEDOUT &&
            (!conn_->query_sent() || is_read_query())) {
            // A pooled connection that died unnoticed: once more on a new
            // one, which this is not counted against retry_max for.
            stale_retried_ = true;
            conn_->close();
            open();
            return;
        }
        if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT)
            this->timeout_reason = TOR_TRANSMIT_TIMEOUT;
        fail(state, error);
        return;
    }

    protocol::MySQLResponse& resp = this->resp;
    // The sets move as they are: their fields, and field_ptrs into them,
    // stay where they were built.
    resp.sets_ = std::move(sets_);
    sets_.clear();
    resp.error_code_ = error_.code;
    resp.error_msg_ = std::move(error_.message);
    resp.sql_state_ = std::move(error_.sql_state);
    give_back();
    handle(WFT_STATE_SUCCESS, 0);
}

void MySQLClientTask::give_back()
{
    if (!conn_)
        return;
    // On the connection's loop, which the task runs on now.
    checkin_here(pool_key_, conn_);
    conn_.reset();
    holds_slot_ = false;
}

void MySQLClientTask::drop_connection()
{
    if (conn_) {
        conn_->close();
        conn_.reset();
    }
    if (holds_slot_) {
        holds_slot_ = false;
        Pool::instance().closed(pool_key_);
    }
}

void MySQLClientTask::fail(int state, int error)
{
    drop_connection();
    if (state == WFT_STATE_SYS_ERROR && retries_ < retry_max_) {
        retries_++;
        checkout();
        return;
    }
    handle(state, error);
}

} // namespace client_detail

WFMySQLTask *WFTaskFactory::create_mysql_task(const std::string& url, int retry_max,
                                              mysql_callback_t callback)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return create_mysql_task(uri, retry_max, std::move(callback));
}

WFMySQLTask *WFTaskFactory::create_mysql_task(const ParsedURI& uri, int retry_max,
                                              mysql_callback_t callback)
{
    auto *task = new client_detail::MySQLClientTask(retry_max, std::move(callback));
    task->init(uri);
    return task;
}
