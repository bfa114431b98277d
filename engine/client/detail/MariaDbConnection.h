#pragma once

#include <stddef.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workflow/MySQLResultSet.h"

// libmariadb's handle, declared the way <mysql.h> declares it, so that
// this header needs neither <mysql.h> nor the engine's mysql_types.h
// (whose names clash with it).
typedef struct st_mysql MYSQL;

namespace client_detail
{

// The server's error: a statement's (the query went through, later
// statements did not run) or the login's.
struct MariaDbError
{
    int code = 0; // 0: none
    std::string message;
    std::string sql_state;
};

// How to log in.
struct MariaDbLogin
{
    // A numeric address, or (TLS to a DNS name, whose certificate must name
    // it) the host name, which libmariadb then looks up itself.
    std::string address;
    unsigned short port = 0;
    std::string user;
    std::string password;
    std::string db;
    std::string charset;
    bool tls = false;
    bool verify = true;  // the certificate and the host name
    std::string ca_file; // trusted besides the system's
    std::string ca_dir;
};

// One connection to a MySQL server through libmariadb's non-blocking API,
// bound to the io_context of the event loop that created it. libmariadb
// runs each operation as a coroutine that stops whenever its socket would
// block; this class waits for what it asks (readable, writable, a timeout)
// on the loop with Asio and resumes it. Every call and handler runs on the
// loop's thread, except start_login (see there).
//
// One operation at a time; each ends with handler(state, error) exactly
// once, never inside the call that started it:
//   WFT_STATE_SUCCESS / 0;
//   WFT_STATE_SYS_ERROR with an errno (ECONNREFUSED, ECONNRESET, ETIMEDOUT
//     when a wait ran out, EBADMSG for a reply libmariadb could not read);
//   WFT_STATE_DNS_ERROR with an EAI_* code (start_login's own lookup);
//   WFT_STATE_SSL_ERROR with SSL_ERROR_SSL (TLS handshake, certificate);
//   WFT_STATE_TASK_ERROR with WFT_ERR_MYSQL_*: a refused login (4002;
//     4001 for a host the server does not admit; server_error() holds the
//     server's packet), an unknown character set (4003), TLS asked for but
//     not offered (4006).
// After any failure the connection is unusable: close() it.
//
// Error texts from libmariadb never carry the password (it sends it, it
// does not print it); nothing here prints anything.
class MariaDbConnection : public std::enable_shared_from_this<MariaDbConnection>
{
public:
    using Handler = std::function<void(int state, int error)>;

    explicit MariaDbConnection(boost::asio::io_context& ioc);
    ~MariaDbConnection();
    MariaDbConnection(const MariaDbConnection&) = delete;
    MariaDbConnection& operator=(const MariaDbConnection&) = delete;

    boost::asio::io_context& context() { return ioc_; }

    // Logs in within timeout ms (-1: no limit) as a whole.
    void login(const MariaDbLogin& login, int timeout, Handler handler);

    // The first step of a login whose address is a host name: libmariadb
    // resolves it (blocking) and starts connecting. Call it off the loops,
    // then continue_login() on the loop. Nothing else may run on the
    // connection meanwhile.
    void start_login(const MariaDbLogin& login);
    void continue_login(int timeout, Handler handler);

    // Sends text as one COM_QUERY and copies every result set into *sets
    // (appended) until the last or the first failing statement, whose
    // error goes to *error (the handler then sees SUCCESS). Each wait must
    // end within timeout ms; first_timeout, when >= 0, replaces it for the
    // first wait (the reply's first byte). sets and error must live until
    // the handler.
    void query(const std::string& text, int first_timeout, int timeout,
               std::vector<protocol::MySQLResultSet> *sets, MariaDbError *error, Handler handler);

    // While idle: the handler runs once when the peer sends anything or
    // closes (SYS_ERROR/ECONNRESET), or after timeout ms
    // (SYS_ERROR/ETIMEDOUT), unless cancel_watch() comes first.
    void watch(int timeout, Handler handler);
    void cancel_watch();

    // Whether an idle connection still looks usable: nothing arrived on it
    // and the peer has not closed it. Reads nothing.
    bool alive() const;

    // Whether the last query's command may have reached the server.
    bool query_sent() const { return query_sent_; }

    // The server's error packet of a refused login.
    const MariaDbError& server_error() const { return login_error_; }

    // Ends the connection: politely (COM_QUIT) when idle and healthy, else
    // the socket is shut down first so that nothing can block. An
    // operation in progress is dropped without its handler. Also done by
    // the destructor.
    void close();

private:
    using Step = std::function<int(int ready)>;
    using Clock = std::chrono::steady_clock;
    void begin(int status, Step cont, std::function<void()> done);
    void wait(int status);
    void ready(int ready);
    void finish(int state, int error);
    void abort_op();
    // Registers libmariadb's socket on the loop unless it is; 0 or an errno.
    int ensure_socket();
    // Leaves the socket (libmariadb's) open, without its registration on
    // the loop; pending waits end cancelled.
    void unregister_socket();
    void arm_read();
    void arm_write();
    void on_readable(unsigned socket_gen, const boost::system::error_code& ec);
    void on_writable(unsigned socket_gen, const boost::system::error_code& ec);
    // The timer fires no later than at; see timer_at_.
    void schedule(Clock::time_point at);
    void on_timer(unsigned timer_gen, const boost::system::error_code& ec);
    void arm_deadline(int timeout);
    bool setup(const MariaDbLogin& login);
    void on_login_done();
    int client_error(int code) const;
    void await_reply();
    // The server or the client library refused the statement just run.
    void on_query_failed();
    void read_result();
    void on_result_stored();
    void next_result();

    boost::asio::io_context& ioc_;
    MYSQL *mysql_ = nullptr;
    unsigned gen_ = 0; // bumped when a posted completion must be dropped

    // Waits on the socket. A read wait, once armed, stays until the socket
    // is readable, whoever armed it: the idle watch's serves the reply of
    // the next query, so that neither the watch's end nor the query's wait
    // costs a change of the loop's registration.
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    unsigned socket_gen_ = 0; // bumped per registration; older handlers drop out
    bool read_waiting_ = false;
    bool write_waiting_ = false;
    int want_ = 0;          // MYSQL_WAIT_* bits the suspended coroutine waits for
    bool watching_ = false; // the idle watch is on

    // One timer for every limit, moved only earlier: when it fires it
    // checks the limits in force and re-arms for the next one, so that a
    // wait that ends in time costs no timer operation.
    boost::asio::steady_timer timer_;
    unsigned timer_gen_ = 0;
    bool timer_armed_ = false;
    Clock::time_point timer_at_;
    bool wait_limited_ = false; // the current wait has wait_deadline_
    bool wait_ours_ = true;     // ... ours (else libmariadb's own)
    Clock::time_point wait_deadline_;
    bool idle_limited_ = false; // the idle watch has idle_deadline_
    Clock::time_point idle_deadline_;

    Step cont_;                  // resumes the coroutine with what is ready
    std::function<void()> done_; // when the coroutine has returned
    Handler handler_;
    int timeout_ = -1;       // per wait, ms
    int first_timeout_ = -1; // the next wait only, ms
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool busy_ = false;       // a coroutine is suspended
    bool connecting_ = false; // the TCP connect has not yet been seen done
    bool healthy_ = false;    // logged in, no failure since
    bool query_sent_ = false;

    // Results of the coroutine calls.
    MYSQL *connect_ret_ = nullptr;
    int status_ret_ = 0;
    char read_ret_ = 0; // my_bool
    void *res_ret_ = nullptr;
    int start_status_ = 0; // of start_login
    int sys_error_ = 0;    // a connect error seen on the socket

    std::string query_;
    std::vector<protocol::MySQLResultSet> *sets_ = nullptr;
    MariaDbError *error_ = nullptr;
    MariaDbError login_error_;
    MariaDbLogin login_; // its strings are libmariadb's during the login
    bool tls_ = false;
};

} // namespace client_detail
