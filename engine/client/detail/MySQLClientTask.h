#pragma once

#include <stddef.h>

#include <vector>

#include "client/detail/ClientTask.h"
#include "client/detail/MariaDbConnection.h"
#include "client/detail/MySQLTarget.h"
#include "workflow/WFMySQLTask.h"

class ParsedURI;

namespace client_detail
{

// The task behind WFTaskFactory::create_mysql_task (behaviour:
// WFMySQLTask.h), on the client tasks' skeleton (ClientTask.h). Its own
// steps: the MariaDB connection and its login (each address of the name in
// turn), the charset of the results, the query and the copy of its result
// sets into the response.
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
class MySQLClientTask
    : public ClientTask<protocol::MySQLRequest, protocol::MySQLResponse, MariaDbConnection>
{
public:
    MySQLClientTask(int retry_max, mysql_callback_t&& callback);

    // Reads the target from uri; a bad URI is remembered and reported when
    // the task runs.
    void init(const ParsedURI& uri);

private:
    void begin() override;
    void open() override;
    void start(bool fresh) override;
    void restart() override { this->resp.clear(); }
    // A wait for a connection counts against the first reply's.
    int wait_timeout() const override { return endpoint_params().response_timeout; }
    int wait_reason() const override { return TOR_WAIT_TIMEOUT; }

    void login_next();
    void on_login(int state, int error);
    void set_names();
    void send();
    void on_answer(int state, int error);
    bool is_read_query() const;

    MySQLTarget target_;
    int init_error_ = 0;

    Endpoints endpoints_;
    size_t next_endpoint_ = 0;

    std::vector<protocol::MySQLResultSet> sets_;
    MariaDbError error_;
};

} // namespace client_detail
