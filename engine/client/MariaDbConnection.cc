// The only engine file that includes <mysql.h>; it never sees the
// engine's mysql_types.h, whose constants share names with libmariadb's.
#include "client/detail/MariaDbConnection.h"

#include <errno.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <errmsg.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <type_traits>

#include "workflow/WFTask.h"
#include "workflow/WFTaskError.h"

namespace client_detail
{

namespace
{

// libmariadb's client errors lie in these ranges; every other number is
// the server's.
bool is_client_error(unsigned code)
{
    return (code >= 2000 && code < 3000) || code >= 5000;
}

// read_ret_ is declared without <mysql.h>.
static_assert(std::is_same_v<my_bool, char>, "my_bool is not char");

} // namespace

MariaDbConnection::MariaDbConnection(boost::asio::io_context& ioc) : ioc_(ioc), timer_(ioc)
{
}

MariaDbConnection::~MariaDbConnection()
{
    close();
}

bool MariaDbConnection::setup(const MariaDbLogin& login)
{
    mysql_ = mysql_init(nullptr);
    if (!mysql_)
        return false;
    tls_ = login.tls;
    mysql_options(mysql_, MYSQL_OPT_NONBLOCK, 0);
    // Always TCP: libmariadb takes "localhost" for its Unix socket.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, login.charset.c_str());
    my_bool off = 0;
    mysql_options(mysql_, MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_options(mysql_, MYSQL_OPT_RECONNECT, &off);
    if (login.tls) {
        my_bool on = 1;
        mysql_options(mysql_, MYSQL_OPT_SSL_ENFORCE, &on);
        my_bool verify = login.verify ? 1 : 0;
        mysql_options(mysql_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        if (!login.ca_file.empty())
            mysql_options(mysql_, MYSQL_OPT_SSL_CA, login.ca_file.c_str());
        if (!login.ca_dir.empty())
            mysql_options(mysql_, MYSQL_OPT_SSL_CAPATH, login.ca_dir.c_str());
    }
    return true;
}

void MariaDbConnection::start_login(const MariaDbLogin& given)
{
    // libmariadb reads the strings until the login ends, across resumes.
    login_ = given;
    const MariaDbLogin& login = login_;
    if (!setup(login)) {
        start_status_ = -1;
        return;
    }
    connecting_ = true;
    start_status_ = mysql_real_connect_start(
        &connect_ret_, mysql_, login.address.c_str(), login.user.c_str(), login.password.c_str(),
        login.db.empty() ? nullptr : login.db.c_str(), login.port, nullptr,
        CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
}

void MariaDbConnection::login(const MariaDbLogin& login, int timeout, Handler handler)
{
    start_login(login);
    continue_login(timeout, std::move(handler));
}

void MariaDbConnection::continue_login(int timeout, Handler handler)
{
    handler_ = std::move(handler);
    login_error_ = MariaDbError();
    if (start_status_ < 0) {
        boost::asio::post(
            ioc_, [self = shared_from_this()] { self->finish(WFT_STATE_SYS_ERROR, ENOMEM); });
        return;
    }
    timeout_ = timeout;
    first_timeout_ = -1;
    arm_deadline(timeout);
    begin(
        start_status_,
        [this](int ready) { return mysql_real_connect_cont(&connect_ret_, mysql_, ready); },
        [this] { on_login_done(); });
}

void MariaDbConnection::arm_deadline(int timeout)
{
    has_deadline_ = timeout >= 0;
    if (has_deadline_)
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
}

void MariaDbConnection::on_login_done()
{
    has_deadline_ = false;
    connecting_ = false;
    if (connect_ret_) {
        healthy_ = true;
        // The connect waited for writability, which stays in the socket's
        // registration for good: every later wait would report the idle
        // socket writable too and wake the loop for nothing. The next wait
        // registers it anew, for what it asks.
        unregister_socket();
        finish(WFT_STATE_SUCCESS, 0);
        return;
    }
    if (sys_error_) {
        finish(WFT_STATE_SYS_ERROR, sys_error_);
        return;
    }
    unsigned code = mysql_errno(mysql_);
    if (!is_client_error(code)) {
        login_error_.code = int(code);
        login_error_.message = mysql_error(mysql_);
        login_error_.sql_state = mysql_sqlstate(mysql_);
        finish(WFT_STATE_TASK_ERROR, code == ER_HOST_NOT_PRIVILEGED ? WFT_ERR_MYSQL_HOST_NOT_ALLOWED
                                                                    : WFT_ERR_MYSQL_ACCESS_DENIED);
        return;
    }
    switch (code) {
    case CR_UNKNOWN_HOST: finish(WFT_STATE_DNS_ERROR, EAI_NONAME); return;
    case CR_CANT_READ_CHARSET:
        finish(WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_INVALID_CHARACTER_SET);
        return;
    case CR_SSL_CONNECTION_ERROR:
    {
        unsigned long caps = 0;
        if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) == 0 &&
            caps != 0 && !(caps & CLIENT_SSL)) {
            finish(WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_SSL_NOT_SUPPORTED);
            return;
        }
        finish(WFT_STATE_SSL_ERROR, SSL_ERROR_SSL);
        return;
    }
    default: finish(WFT_STATE_SYS_ERROR, client_error(int(code))); return;
    }
}

int MariaDbConnection::client_error(int code) const
{
    switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR: return ECONNREFUSED;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED: return ECONNRESET;
    case CR_OUT_OF_MEMORY: return ENOMEM;
    case CR_NET_PACKET_TOO_LARGE: return EMSGSIZE;
    default: return EBADMSG;
    }
}

void MariaDbConnection::query(const std::string& text, int first_timeout, int timeout,
                              std::vector<protocol::MySQLResultSet> *sets, MariaDbError *error,
                              Handler handler)
{
    handler_ = std::move(handler);
    query_ = text;
    sets_ = sets;
    error_ = error;
    timeout_ = timeout;
    first_timeout_ = first_timeout;
    has_deadline_ = false;
    query_sent_ = true;
    // The command is sent first, then the reply waited for here: the
    // server takes its time, and libmariadb's own read right after the
    // send would find nothing yet.
    int status = mysql_send_query_start(&status_ret_, mysql_, query_.data(), query_.size());
    if (status == 0 && status_ret_ == 0) {
        // Sent at once, as a short command is.
        await_reply();
        return;
    }
    begin(
        status, [this](int ready) { return mysql_send_query_cont(&status_ret_, mysql_, ready); },
        [this] {
            if (status_ret_ != 0) {
                on_query_failed();
                return;
            }
            await_reply();
        });
}

void MariaDbConnection::await_reply()
{
    bool started = false;
    cont_ = [this, started](int ready) mutable {
        if (!started) {
            started = true;
            return mysql_read_query_result_start(&read_ret_, mysql_);
        }
        return mysql_read_query_result_cont(&read_ret_, mysql_, ready);
    };
    done_ = [this] {
        if (read_ret_ != 0) {
            on_query_failed();
            return;
        }
        read_result();
    };
    busy_ = true;
    wait(MYSQL_WAIT_READ);
}

void MariaDbConnection::on_query_failed()
{
    unsigned code = mysql_errno(mysql_);
    if (is_client_error(code)) {
        finish(WFT_STATE_SYS_ERROR, client_error(int(code)));
        return;
    }
    // The server refused a statement.
    error_->code = int(code);
    error_->message = mysql_error(mysql_);
    error_->sql_state = mysql_sqlstate(mysql_);
    finish(WFT_STATE_SUCCESS, 0);
}

void MariaDbConnection::read_result()
{
    res_ret_ = nullptr;
    MYSQL_RES **res = reinterpret_cast<MYSQL_RES **>(&res_ret_);
    int status = mysql_store_result_start(res, mysql_);
    begin(
        status,
        [this](int ready) {
            return mysql_store_result_cont(reinterpret_cast<MYSQL_RES **>(&res_ret_), mysql_,
                                           ready);
        },
        [this] { on_result_stored(); });
}

// A set's field_ptrs point into its fields: moving a set (into the list,
// the list as it grows) must keep the fields where they are.
static_assert(std::is_nothrow_move_constructible<protocol::MySQLResultSet>::value,
              "result sets move without copying their fields");

void MariaDbConnection::on_result_stored()
{
    MYSQL_RES *res = static_cast<MYSQL_RES *>(res_ret_);
    res_ret_ = nullptr;
    unsigned int server_status = 0;
    mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &server_status);
    protocol::MySQLResultSet set;
    set.server_status = int(server_status);
    if (res) {
        set.has_rows = true;
        unsigned int n = mysql_num_fields(res);
        MYSQL_FIELD *fields = mysql_fetch_fields(res);
        set.fields.reserve(n);
        auto text = [](const char *s, unsigned int length) {
            return s ? std::string(s, length) : std::string();
        };
        for (unsigned int i = 0; i < n; i++) {
            const MYSQL_FIELD& f = fields[i];
            set.fields.emplace_back(
                text(f.name, f.name_length), text(f.org_name, f.org_name_length),
                text(f.table, f.table_length), text(f.org_table, f.org_table_length),
                text(f.db, f.db_length), text(f.catalog, f.catalog_length), int(f.type),
                int(f.flags), int(f.charsetnr), f.length, int(f.decimals));
        }
        set.field_ptrs.reserve(n);
        for (const protocol::MySQLField& f : set.fields)
            set.field_ptrs.push_back(&f);
        set.rows = size_t(mysql_num_rows(res));
        set.ends.reserve(set.rows * n);
        set.nulls.reserve(set.rows * n);
        // The stored rows are walked twice: their total length first, so
        // that the text is allocated once.
        size_t bytes = 0;
        while (mysql_fetch_row(res)) {
            unsigned long *lengths = mysql_fetch_lengths(res);
            for (unsigned int i = 0; i < n; i++)
                bytes += lengths[i];
        }
        mysql_data_seek(res, 0);
        set.text.reserve(bytes);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long *lengths = mysql_fetch_lengths(res);
            for (unsigned int i = 0; i < n; i++) {
                if (row[i])
                    set.text.append(row[i], lengths[i]);
                set.ends.push_back(set.text.size());
                set.nulls.push_back(row[i] ? 0 : 1);
            }
        }
        mysql_free_result(res);
    } else if (mysql_field_count(mysql_) == 0) {
        set.affected_rows = mysql_affected_rows(mysql_);
        set.insert_id = mysql_insert_id(mysql_);
        set.warnings = int(mysql_warning_count(mysql_));
        const char *info = mysql_info(mysql_);
        set.info = info ? info : "";
    } else {
        // Rows were announced but could not be read.
        unsigned code = mysql_errno(mysql_);
        finish(WFT_STATE_SYS_ERROR, client_error(int(code)));
        return;
    }
    sets_->push_back(std::move(set));
    if (!mysql_more_results(mysql_)) {
        finish(WFT_STATE_SUCCESS, 0);
        return;
    }
    next_result();
}

void MariaDbConnection::next_result()
{
    int status = mysql_next_result_start(&status_ret_, mysql_);
    begin(
        status, [this](int ready) { return mysql_next_result_cont(&status_ret_, mysql_, ready); },
        [this] {
            if (status_ret_ > 0) {
                // A later statement failed: as the first one would have.
                on_query_failed();
                return;
            }
            if (status_ret_ < 0) {
                finish(WFT_STATE_SUCCESS, 0);
                return;
            }
            read_result();
        });
}

void MariaDbConnection::begin(int status, Step cont, std::function<void()> done)
{
    cont_ = std::move(cont);
    done_ = std::move(done);
    if (status == 0) {
        // Done without waiting: still never inside the caller's call.
        busy_ = false;
        unsigned gen = ++gen_;
        boost::asio::post(ioc_, [self = shared_from_this(), gen] {
            if (gen != self->gen_ || !self->done_)
                return;
            auto done = std::move(self->done_);
            self->cont_ = nullptr;
            done();
        });
        return;
    }
    busy_ = true;
    wait(status);
}

void MariaDbConnection::wait(int status)
{
    if (int err = ensure_socket()) {
        abort_op();
        finish(WFT_STATE_SYS_ERROR, err);
        return;
    }
    want_ = status;
    if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) && !read_waiting_)
        arm_read();
    if ((status & MYSQL_WAIT_WRITE) && !write_waiting_)
        arm_write();

    // Our limit for this wait, and libmariadb's own when it asks for one.
    long ours = first_timeout_ >= 0 ? first_timeout_ : timeout_;
    first_timeout_ = -1;
    Clock::time_point now = Clock::now();
    if (has_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
        ours = ours < 0 || left < ours ? (left < 0 ? 0 : long(left)) : ours;
    }
    long theirs = (status & MYSQL_WAIT_TIMEOUT) ? long(mysql_get_timeout_value_ms(mysql_)) : -1;
    wait_limited_ = ours >= 0 || theirs >= 0;
    if (!wait_limited_)
        return;
    wait_ours_ = theirs < 0 || (ours >= 0 && ours <= theirs);
    wait_deadline_ = now + std::chrono::milliseconds(wait_ours_ ? ours : theirs);
    schedule(wait_deadline_);
}

int MariaDbConnection::ensure_socket()
{
    int fd = mysql_get_socket(mysql_);
    if (socket_ && socket_->native_handle() == fd)
        return 0;
    unregister_socket();
    socket_.emplace(ioc_);
    boost::system::error_code ec;
    socket_->assign(fd, ec);
    if (ec) {
        socket_.reset();
        return ec.value();
    }
    return 0;
}

void MariaDbConnection::arm_read()
{
    read_waiting_ = true;
    socket_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this(), gen = socket_gen_](
                            const boost::system::error_code& ec) { self->on_readable(gen, ec); });
}

void MariaDbConnection::arm_write()
{
    write_waiting_ = true;
    socket_->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this(), gen = socket_gen_](
                            const boost::system::error_code& ec) { self->on_writable(gen, ec); });
}

void MariaDbConnection::on_readable(unsigned socket_gen, const boost::system::error_code& ec)
{
    if (socket_gen != socket_gen_)
        return;
    read_waiting_ = false;
    if (ec)
        return;
    if (busy_ && (want_ & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT))) {
        ready(MYSQL_WAIT_READ);
        return;
    }
    if (watching_) {
        // The peer sent something or closed while the connection idled.
        watching_ = false;
        healthy_ = false;
        finish(WFT_STATE_SYS_ERROR, ECONNRESET);
    }
    // Otherwise nobody asked: the next read wait is armed anew, and arming
    // reports a socket that is readable by then.
}

void MariaDbConnection::on_writable(unsigned socket_gen, const boost::system::error_code& ec)
{
    if (socket_gen != socket_gen_)
        return;
    write_waiting_ = false;
    if (!ec && busy_ && (want_ & MYSQL_WAIT_WRITE))
        ready(MYSQL_WAIT_WRITE);
}

void MariaDbConnection::ready(int ready)
{
    want_ = 0; // the other waits of this turn no longer count
    if (connecting_ && (ready & MYSQL_WAIT_WRITE)) {
        // The TCP connect has ended; libmariadb reports a failure without
        // its errno, so it is read here (which clears it: libmariadb then
        // fails on the dead socket).
        connecting_ = false;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket_->native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err) {
            sys_error_ = err;
            abort_op();
            finish(WFT_STATE_SYS_ERROR, err);
            return;
        }
    }
    int status = cont_(ready);
    if (status != 0) {
        wait(status);
        return;
    }
    busy_ = false;
    auto done = std::move(done_);
    cont_ = nullptr;
    done();
}

void MariaDbConnection::schedule(Clock::time_point at)
{
    if (timer_armed_ && timer_at_ <= at)
        return;
    timer_armed_ = true;
    timer_at_ = at;
    timer_.expires_at(at); // a pending wait ends cancelled, under an older generation
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](
                          const boost::system::error_code& ec) { self->on_timer(gen, ec); });
}

void MariaDbConnection::on_timer(unsigned timer_gen, const boost::system::error_code& ec)
{
    if (ec || timer_gen != timer_gen_)
        return;
    timer_armed_ = false;
    Clock::time_point now = Clock::now();
    if (busy_ && want_ && wait_limited_) {
        if (now < wait_deadline_) {
            schedule(wait_deadline_);
            return;
        }
        wait_limited_ = false;
        if (!wait_ours_) {
            ready(MYSQL_WAIT_TIMEOUT);
            return;
        }
        abort_op();
        finish(WFT_STATE_SYS_ERROR, ETIMEDOUT);
        return;
    }
    if (watching_ && idle_limited_) {
        if (now < idle_deadline_) {
            schedule(idle_deadline_);
            return;
        }
        watching_ = false;
        finish(WFT_STATE_SYS_ERROR, ETIMEDOUT);
    }
}

void MariaDbConnection::abort_op()
{
    healthy_ = false;
    if (!busy_)
        return;
    // With the socket shut down every read and write fails at once, so the
    // coroutine unwinds (freeing what it allocated) in a few turns.
    int fd = mysql_get_socket(mysql_);
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    for (int i = 0; i < 1000 && cont_; i++) {
        if (cont_(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_TIMEOUT) == 0)
            break;
    }
    if (res_ret_) {
        mysql_free_result(static_cast<MYSQL_RES *>(res_ret_));
        res_ret_ = nullptr;
    }
    busy_ = false;
    want_ = 0;
    cont_ = nullptr;
    done_ = nullptr;
}

void MariaDbConnection::finish(int state, int error)
{
    if (state != WFT_STATE_SUCCESS)
        healthy_ = false;
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler)
        handler(state, error);
}

void MariaDbConnection::watch(int timeout, Handler handler)
{
    handler_ = std::move(handler);
    unsigned gen = ++gen_;
    if (ensure_socket() != 0) {
        boost::asio::post(ioc_, [self = shared_from_this(), gen] {
            if (gen == self->gen_)
                self->finish(WFT_STATE_SYS_ERROR, ECONNRESET);
        });
        return;
    }
    watching_ = true;
    if (!read_waiting_)
        arm_read();
    idle_limited_ = timeout >= 0;
    if (idle_limited_) {
        idle_deadline_ = Clock::now() + std::chrono::milliseconds(timeout);
        schedule(idle_deadline_);
    }
}

void MariaDbConnection::cancel_watch()
{
    ++gen_;
    handler_ = nullptr;
    watching_ = false;
    // The read wait stays armed: the next query waits on it for its reply.
}

bool MariaDbConnection::alive() const
{
    if (!mysql_ || !healthy_ || busy_)
        return false;
    int fd = mysql_get_socket(mysql_);
    if (fd < 0)
        return false;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void MariaDbConnection::unregister_socket()
{
    if (!socket_)
        return;
    ++socket_gen_;
    read_waiting_ = false;
    write_waiting_ = false;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->release();
    socket_.reset();
}

void MariaDbConnection::close()
{
    ++gen_;
    handler_ = nullptr;
    watching_ = false;
    if (busy_)
        abort_op();
    unregister_socket();
    ++timer_gen_;
    timer_armed_ = false;
    timer_.cancel();
    if (!mysql_)
        return;
    if (!healthy_ || !alive()) {
        int fd = mysql_get_socket(mysql_);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }
    mysql_close(mysql_);
    mysql_ = nullptr;
    healthy_ = false;
}

} // namespace client_detail
