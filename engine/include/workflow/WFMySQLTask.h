#pragma once

#include <functional>

#include "workflow/MySQLMessage.h"
#include "workflow/MySQLResult.h"
#include "workflow/WFNetworkTask.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/mysql_types.h"

// The MySQL client task, as WFTaskFactory::create_mysql_task makes it.
//
//   WFMySQLTask *task = WFTaskFactory::create_mysql_task(url, retry_max,
//                                                        callback);
//   task->get_req()->set_query("SELECT ...; UPDATE ...");
//   series->push_back(task);   // or task->start()
//
//   // in the callback:
//   protocol::MySQLResultCursor cursor(task->get_resp());
//
// URL: mysql://[user[:password]@]host[:port][/dbname]
//      [?character_set=NAME&character_set_results=NAME], or mysqls:// for
// TLS (scheme in any case). User, password and database are URL-decoded
// ('+' is a blank); the port defaults to 3306. character_set is the login
// character set (default utf8; a name MySQL does not know gives
// WFT_ERR_MYSQL_INVALID_CHARACTER_SET); character_set_results is sent as
// "SET NAMES value" after the login (refused: the same error). Other
// parameters are ignored.
//
// The query text goes to the server as one COM_QUERY with multiple
// statements and multiple results enabled: statements run in order until
// the first that fails. The response holds one result set per statement
// that ran (a SELECT's rows, also none; any other statement's counters),
// and the failing statement's error. Every set is copied out of the
// client library into the response; the cursor walks that copy.
//
// Outcome, in the callback (on an event loop, never inside the call that
// started the task):
// - WFT_STATE_SUCCESS: the query was sent and its answer read, a refused
//   statement included (the response's packet type is then ERROR).
// - WFT_STATE_TASK_ERROR: the URL (1001 unparsable or no host, 1002 a
//   scheme other than mysql/mysqls, 1003 port), the character sets
//   (4003), no query set (4005), a text that starts (any case) with
//   "USE ", "SET NAMES ", "SET CHARSET " or "SET CHARACTER SET " (4004:
//   it would change a pooled connection for later users), a login the
//   server refused (4002; 4001 when it does not admit this host; the
//   response then holds the server's error packet), TLS asked for with
//   mysqls:// but not offered (4006).
// - WFT_STATE_SYS_ERROR with errno: ECONNREFUSED, ECONNRESET (the server
//   closed the connection), ETIMEDOUT (get_timeout_reason():
//   TOR_CONNECT_TIMEOUT for the login, TOR_WAIT_TIMEOUT for the wait for
//   a pooled connection, TOR_TRANSMIT_TIMEOUT for the query) ...
// - WFT_STATE_DNS_ERROR with getaddrinfo's EAI_* code.
// - WFT_STATE_SSL_ERROR with SSL_ERROR_SSL: the TLS handshake failed, or
//   the server's certificate was refused.
// - WFT_STATE_ABORTED: the process is exiting.
// Retries: after WFT_STATE_SYS_ERROR only, up to retry_max more attempts
// on fresh connections.
//
// Connections are pooled per target (TLS, host, port, user, password,
// database, both character sets) across all event loops: at most
// endpoint_params.max_connections of them (default 200) are open per
// target, idle ones are kept 60 s, and tasks that find the cap reached
// wait for a connection in arrival order on each event loop (one given
// back goes to a waiter of its own loop first, passing the oldest elsewhere
// at most 8 times). A pooled connection found dead
// when a task takes it (the server restarted) is replaced before anything
// is sent; one that fails after the query went out is replaced and the
// query sent again once if it is a single read statement (SELECT, SHOW,
// DESCRIBE, DESC, EXPLAIN). Timeouts come from WFGlobal's endpoint_params,
// read when the first MySQL task runs: connect_timeout bounds the whole
// login (TCP, TLS, authentication), response_timeout each single wait of
// a query; the time spent waiting for a pooled connection counts against
// the response_timeout of the query's first wait.
//
// TLS (mysqls://) verifies the server like the HTTP client does: the
// chain must lead to a CA of the system's store or one added with
// WFGlobal::set_ssl_client_ca, and the certificate must name the URL's
// host; WFGlobal::set_ssl_client_verify(false) turns both checks off. The
// settings in force when a connection logs in apply to it.
using WFMySQLTask = WFNetworkTask<protocol::MySQLRequest, protocol::MySQLResponse>;
using mysql_callback_t = std::function<void(WFMySQLTask *)>;
