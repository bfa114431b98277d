#include "client/detail/MySQLClientTask.h"

#include <errno.h>
#include <strings.h>

#include "client/detail/ClientSslContext.h"
#include "client/detail/DnsCache.h"
#include "client/detail/HostResolver.h"
#include "kernel/detail/BlockingPool.h"

namespace client_detail
{

namespace
{

constexpr int IdleTimeout = 60 * 1000;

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

} // namespace

MySQLClientTask::MySQLClientTask(int retry_max, mysql_callback_t&& callback) :
    ClientTask(retry_max, std::move(callback))
{
}

void MySQLClientTask::init(const ParsedURI& uri)
{
    init_error_ = target_.assign(uri);
    if (!init_error_)
        key_ = target_.pool_key();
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
    this->resp.clear();
    acquire();
}

void MySQLClientTask::open()
{
    reused_ = false;
    endpoints_.clear();
    next_endpoint_ = 0;
    bool asked = resolve_target(*loop_, target_.host, target_.port,
                                [this](int state, int error, Endpoints endpoints) {
                                    if (state != WFT_STATE_SUCCESS) {
                                        fail(state, error);
                                        return;
                                    }
                                    endpoints_ = std::move(endpoints);
                                    login_next();
                                });
    if (!asked)
        fail(WFT_STATE_ABORTED, 0);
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
    if (ret < 0)
        fail(WFT_STATE_ABORTED, 0);
}

void MySQLClientTask::on_login(int state, int error)
{
    if (state == WFT_STATE_SUCCESS) {
        start(true);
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
    else if (state == WFT_STATE_SYS_ERROR)
        DnsCache::instance().shorten(target_.host, target_.port); // it may point elsewhere by now
    fail(state, error);
}

void MySQLClientTask::start(bool fresh)
{
    if (fresh && !target_.charset_results.empty())
        set_names();
    else
        send();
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

void MySQLClientTask::send()
{
    sets_.clear();
    error_ = MariaDbError();
    // The first reply may wait only for what the wait for a connection left.
    int first_wait = waited() ? time_left(endpoint_params().response_timeout) : -1;
    conn_->query(this->req.get_query(), first_wait, endpoint_params().response_timeout, &sets_,
                 &error_, [this](int state, int error) { on_answer(state, error); });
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
        // A pooled connection that died unnoticed: once more on a new one
        // (not counted against retry_max) when the query did not go out or
        // only reads.
        if (state == WFT_STATE_SYS_ERROR && error != ETIMEDOUT &&
            retry_stale(!conn_->query_sent() || is_read_query()))
            return;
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
    release(true, IdleTimeout);
    handle(WFT_STATE_SUCCESS, 0);
}

} // namespace client_detail

WFMySQLTask *WFTaskFactory::create_mysql_task(const std::string& url, int retry_max,
                                              mysql_callback_t callback)
{
    return client_detail::new_client_task<client_detail::MySQLClientTask>(url, retry_max,
                                                                          std::move(callback));
}

WFMySQLTask *WFTaskFactory::create_mysql_task(const ParsedURI& uri, int retry_max,
                                              mysql_callback_t callback)
{
    return client_detail::new_client_task<client_detail::MySQLClientTask>(uri, retry_max,
                                                                          std::move(callback));
}
