#pragma once

#include <functional>
#include <string>

#include "workflow/HttpMessage.h"
#include "workflow/WFServerTask.h"

namespace protocol
{

// The completion of a server's HTTP reply, the one place where it is
// written down. request_received() notes, when the request has arrived,
// what the client asked for about the connection (before any handler can
// change or move the request); complete() then adds what the handler left
// out:
//  - version "HTTP/1.1" when unset; status 200 with its phrase when unset,
//    the standard phrase when only the code is set;
//  - Content-Length of the output body, unless the reply is chunked,
//    already carries one, or is 1xx or 204 (which have no body);
//  - the connection's fate: kept only if the reply's own Connection header
//    says so or, without one, the request asked for it (HTTP/1.1 default,
//    or Connection: Keep-Alive); then a request "Keep-Alive: timeout=N"
//    sets the idle time to N s and "max=M" closes once M requests were
//    answered, and the idle time is capped at 5 minutes (a negative one
//    becomes the cap); a Connection header saying "Keep-Alive" or "close"
//    unless the reply has one;
//  - a reply to HEAD, and a 1xx, 204 or 304 reply, is sent without its
//    body (the headers still describe it).
class HttpServerReply
{
public:
    void request_received(const HttpRequest& req);

    // keep_alive is the task's idle time (ms) before the reply, seq the
    // request's index on its connection; returns the idle time after it
    // (0 closes the connection).
    int complete(HttpResponse *resp, long long seq, int keep_alive) const;

private:
    int apply_keep_alive_header(long long seq, int keep_alive) const;

    bool alive_ = false;
    bool head_ = false;
    bool has_keep_alive_header_ = false;
    // The request's Keep-Alive value, when it had one and wanted the
    // connection kept.
    std::string keep_alive_header_;
};

} // namespace protocol

// The server task of HTTP servers over any request and response derived
// from protocol::HttpRequest and HttpResponse: the request's keep-alive
// wishes are noted when it has arrived, and message_out() completes the
// reply (protocol::HttpServerReply) after the prepare hook. A subclass that
// adds headers of its own does so in its message_out() before calling this
// one.
template<class REQ, class RESP>
class WFHttpServerTaskBase : public WFServerTask<REQ, RESP>
{
public:
    using WFServerTask<REQ, RESP>::WFServerTask;

protected:
    void request_received() override { this->reply_.request_received(this->req); }

    CommMessageOut *message_out() override
    {
        CommMessageOut *out = WFServerTask<REQ, RESP>::message_out();
        this->keep_alive_timeo =
            this->reply_.complete(&this->resp, this->get_seq(), this->keep_alive_timeo);
        return out;
    }

private:
    protocol::HttpServerReply reply_;
};

// The task of a plain WFHttpServer.
class WFHttpServerTask : public WFHttpServerTaskBase<protocol::HttpRequest, protocol::HttpResponse>
{
public:
    using process_type =
        std::function<void(WFNetworkTask<protocol::HttpRequest, protocol::HttpResponse> *)>;

    WFHttpServerTask(CommService *service, process_type& proc);
};
