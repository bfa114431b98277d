#pragma once

#include "base/Json.h"

template <class REQ, class RESP>
class WFNetworkTask;

namespace protocol
{
class RedisRequest;
class RedisResponse;
}  // namespace protocol

namespace morvel
{

// Redis bridge: HttpResp::Redis (core/HttpMsg.h) sends the command, and this
// sums up the outcome its first two forms reply with or hand on.
//
// The document of a finished Redis task, built in this order:
// - a task that failed: {"errmsg": text} with "system error: " + the
//   errno's text, "SSL error: " + the SSL_get_error code, "DNS error: " +
//   gai_strerror's text or "Task error: " + the WFT_ERR_* code; another
//   state (aborted) leaves the JSON null;
// - an error reply, whatever the server said:
//   {"errmsg": "Error reply. Need a password?\n"};
// - command exactly "SET": {"status": "success", "cmd": "SET", key: value},
//   key and value the first two parameters;
// - command exactly "GET": {"cmd": "GET", key: reply, "status": "success"}
//   for a string (or status) reply, else {"cmd": "GET", "errmsg": "value is
//   not a string value"} (a missing key);
// - any other command, the same names in another case included: null.
// A parameter the request lacks reads as "". Keys and values are JSON
// strings: they end at a NUL byte (the third form of Redis sees the bytes).
Json redis_json_res(WFNetworkTask<protocol::RedisRequest, protocol::RedisResponse>* task);

}  // namespace morvel
