#pragma once

#include <functional>

#include "workflow/RedisMessage.h"
#include "workflow/WFNetworkTask.h"
#include "workflow/WFTaskFactory.h"

// The Redis client task, as WFTaskFactory::create_redis_task makes it: one
// command, one reply.
//
//   WFRedisTask *task = WFTaskFactory::create_redis_task(url, retry_max,
//                                                        callback);
//   task->get_req()->set_request("SET", {"key", "value"});
//   series->push_back(task);   // or task->start()
//   ...
//   // in the callback:
//   protocol::RedisValue value;
//   task->get_resp()->get_result(value);
//
// URL: redis://[[user]:password@]host[:port][/dbnum], rediss:// for TLS;
// the scheme in any case, port 6379 by default, dbnum decimal (default 0);
// query and fragment are ignored. Userinfo with a ':' is user (may be
// empty) and password, without one it is all user; both are URL-decoded
// ('+' is a blank). Each new connection first runs "AUTH password" (or
// "AUTH user password") when the password is not empty, then "SELECT
// dbnum" when dbnum > 0.
//
// Outcome, in the callback (on an event loop, never inside the call that
// started the task):
// - WFT_STATE_SUCCESS: the server's reply, whatever it is: error replies
//   included (a wrong type, an unknown command, NOAUTH from a server that
//   wants a password the URL did not give).
// - WFT_STATE_TASK_ERROR: WFT_ERR_URI_PARSE_FAILED (also: no host, a path
//   other than "/" or "/dbnum"), WFT_ERR_URI_SCHEME_INVALID (not redis or
//   rediss), WFT_ERR_URI_PORT_INVALID (not 1 to 65535);
//   WFT_ERR_REDIS_ACCESS_DENIED when AUTH or SELECT is refused (not
//   retried); WFT_ERR_REDIS_COMMAND_DISALLOWED for AUTH, SELECT, RESET or
//   ASKING (any case) as the task's command, which the task runs itself.
// - WFT_STATE_SYS_ERROR with errno: ECONNREFUSED, ECONNRESET, ETIMEDOUT
//   (get_timeout_reason(): TOR_CONNECT_TIMEOUT for the wait for a pool slot,
//   the connect or the TLS handshake, TOR_TRANSMIT_TIMEOUT for a read or
//   write), EMSGSIZE (a reply over get_resp()'s size limit), EBADMSG (not
//   RESP), EINVAL (no command set).
// - WFT_STATE_DNS_ERROR with getaddrinfo's EAI_* code.
// - WFT_STATE_SSL_ERROR with the SSL_get_error() code (a refused
//   certificate: SSL_ERROR_SSL).
// - WFT_STATE_ABORTED: the process is exiting.
// No error text the engine makes holds the password.
//
// Cluster redirects: an error reply "MOVED slot host:port" sends the command
// again to that node, "ASK slot host:port" there after "ASKING"; at most 3
// redirects, then the last reply is delivered.
//
// Retries: after WFT_STATE_SYS_ERROR only, up to retry_max more attempts,
// each on a new connection. A connection taken from the pool that turns out
// dead (the server restarted) before any reply byte came is replaced and
// the command sent again once, without counting as a retry: any command
// when it could not be written, else only those that may run twice (see
// RedisCommand::is_repeatable: read-only commands and plain overwrites).
//
// Connections: kept for reuse for the task's keep-alive time (60 s, 0
// keeps none) per target (scheme, host, port, user, password, db), shared
// by every event loop. At most WFGlobalSettings::endpoint_params
// .max_connections (default 200) are open per target at once; tasks that
// find them all busy wait for one to come free, in arrival order on each
// event loop (one given back goes to a waiter of its own loop first,
// passing the oldest elsewhere at most 8 times), and that wait counts
// against connect_timeout. A command that changes its
// connection's state (MULTI, WATCH, the SUBSCRIBE family, MONITOR, HELLO,
// CLIENT REPLY/SETNAME/TRACKING ...) has the connection closed after it.
//
// Pipelining: commands of concurrent tasks to one target share a
// connection, written in batches in arrival order and their replies matched
// in order: a task first joins a connection of its event loop that is busy
// with other tasks' commands (at most 32 on one connection), else takes a
// connection of its own while the cap allows, else joins any busy one
// before it waits for a slot. Commands that change the connection's state,
// block (BLPOP and the other blocking pops, XREAD BLOCK, WAIT ...), or
// depend on an earlier command's state (EXEC, DISCARD, UNWATCH,
// UNSUBSCRIBE, every CLIENT subcommand) never share, nor do tasks with a
// send, receive or watch timeout, a prepare callback or a keep-alive of 0.
// When a shared connection fails, commands whose replies had arrived whole
// succeed, the others fail (and are retried) as above.
// Timeouts come from WFGlobal's endpoint_params, read when the first
// client task runs: connect_timeout (slot wait and connect),
// ssl_connect_timeout (TLS handshake), response_timeout (each single read
// or write; for a blocking command such as BLPOP k 5, the command's own
// time is added, and with a 0 timeout reads wait without limit); a task's
// set_send_timeout() replaces response_timeout for its writes,
// set_receive_timeout() bounds the whole reply.
//
// TLS (rediss://) is verified like the HTTP client's: the system's CAs plus
// WFGlobal::set_ssl_client_ca, the certificate must name the URL's host,
// WFGlobal::set_ssl_client_verify(false) turns that off.
using WFRedisTask = WFNetworkTask<protocol::RedisRequest, protocol::RedisResponse>;
using redis_callback_t = std::function<void(WFRedisTask *)>;
