#pragma once

#include <stddef.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

class WFServerBase;

// Raw-socket helpers for server tests. Every wait has a deadline; sockets
// are blocking with receive and send timeouts as a second guard.
namespace server_test
{

// The port a server started on port 0 got.
unsigned short port_of(const WFServerBase& server);

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(unsigned short port);

bool send_all(int fd, const std::string& data);

// One HTTP response (status line to end of body, framed by Content-Length or
// chunked coding; a 1xx response on its own). Empty on EOF, error or
// timeout. *leftover carries bytes read past it between calls.
std::string read_response(int fd, std::string *leftover, int timeout_ms = 5000);

// Everything until the peer closes; *closed tells whether it did in time.
std::string read_until_close(int fd, int timeout_ms, bool *closed);

// Whether the peer closes (EOF or reset) within timeout_ms, with nothing
// else arriving first.
bool closes_within(int fd, int timeout_ms);

// The body of a response text (after the blank line).
std::string body_of(const std::string& response);
// The value of the first header of that name (any case), or "".
std::string header_of(const std::string& response, const std::string& name);

// Polls pred every millisecond until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// Runs a shell command; returns its exit status and, in *out, its stdout.
int run_command(const std::string& cmd, std::string *out);

} // namespace server_test
