#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/detail/MariaDbConnection.h"
#include "client/detail/MySQLTarget.h"
#include "workflow/WFMySQLTask.h"

class ParsedURI;

namespace client_detail
{

// The task behind WFTaskFactory::create_mysql_task (behaviour:
// WFMySQLTask.h).
//
// Threads: dispatch() may come from any thread; the task then runs on an
// event loop (the caller's own when it is one). A pooled connection
// belongs to the loop it was opened on, so a task given one moves to that
// loop and finishes there: its callback runs on whichever loop holds the
// connection. getaddrinfo (and, for TLS to a host name, libmariadb's own
// lookup at the start of the login) runs on the resolver's pool.
//
// Ownership: the engine deletes the task after its callback. The
// connection in use is shared with the handlers of its pending waits; when
// the task ends it goes back to the pool (to the oldest waiting task, or
// idle) or is closed. A task waiting for a connection is kept alive by the
// pool's queue entry until it is granted one or leaves the queue.
class MySQLClientTask : public WFMySQLTask
{
public:
    MySQLClientTask(int retry_max, mysql_callback_t&& callback);

    // Reads the target from uri; a bad URI is remembered and reported when
    // the task runs.
    void init(const ParsedURI& uri);

protected:
    void dispatch() override;
    CommMessageOut *message_out() override { return &this->req; }
    CommMessageIn *message_in() override { return &this->resp; }
    void handle(int state, int error) override;

private:
    void begin();
    void checkout();
    void on_granted(std::shared_ptr<MariaDbConnection> conn, boost::asio::io_context *loop);
    void on_wait_timeout();
    void use(std::shared_ptr<MariaDbConnection> conn);
    void open();
    void on_resolved(int state, int error, std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void login_next();
    void on_login(int state, int error);
    void set_names();
    void send();
    void on_answer(int state, int error);
    void give_back();
    void drop_connection();
    void fail(int state, int error);
    bool is_read_query() const;
    int first_wait_timeout() const;

    MySQLTarget target_;
    std::string pool_key_;
    int init_error_ = 0;
    int retry_max_;
    int retries_ = 0;
    bool stale_retried_ = false;
    boost::asio::io_context *loop_ = nullptr;
    std::shared_ptr<MariaDbConnection> conn_;
    bool reused_ = false;
    bool holds_slot_ = false;

    // Waiting for a connection.
    uint64_t ticket_ = 0;
    std::unique_ptr<boost::asio::steady_timer> wait_timer_;
    bool wait_timed_out_ = false;
    bool waited_ = false;
    std::chrono::steady_clock::time_point wait_deadline_;

    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    size_t next_endpoint_ = 0;
    bool connect_timeout_ = false;

    std::vector<protocol::MySQLResultSet> sets_;
    MariaDbError error_;
};

} // namespace client_detail
