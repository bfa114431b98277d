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
// A reply whose body is a stream (stream_opened) loses any output body of
// its own. A stream of a known length gets "Content-Length: N" (replacing
// the reply's own; for HEAD and 304 too, which describe the body without
// sending it) and keeps the connection as any reply would. Any other gets
// no Content-Length: with chunked framing (and for HEAD, what the body
// would have been) "Transfer-Encoding: chunked" is added, with a
// close-delimited body "Connection: close" replaces the reply's own and
// the connection closes after it. A bodiless reply drops the stream's body
// (its writes are taken and discarded).
class HttpServerReply
{
public:
    void request_received(const HttpRequest& req);

    // The framing a streamed body of the reply to req takes: none for
    // HEAD; the length when the body's is known (sized); else
    // close-delimited for an HTTP/1.0 request (or, with the request moved
    // away, one that did not ask to keep the connection), else chunked.
    WFReplyStream::Framing stream_framing(const HttpRequest& req, bool sized = false) const;
    // The reply's body is stream (kept until complete(), which uses it),
    // of length bytes when sized.
    void stream_opened(WFReplyStream *stream, bool sized = false, uint64_t length = 0)
    {
        stream_ = stream;
        stream_sized_ = sized;
        stream_length_ = length;
    }

    // keep_alive is the task's idle time (ms) before the reply, seq the
    // request's index on its connection; returns the idle time after it
    // (0 closes the connection).
    int complete(HttpResponse *resp, long long seq, int keep_alive) const;

private:
    int apply_keep_alive_header(long long seq, int keep_alive) const;

    bool alive_ = false;
    bool head_ = false;
    bool has_keep_alive_header_ = false;
    bool stream_sized_ = false;
    WFReplyStream *stream_ = nullptr;
    uint64_t stream_length_ = 0;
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
    using WFServerTask<REQ, RESP>::open_reply_stream;

    // A streamed body for the HTTP reply (WFServerTask::open_reply_stream),
    // framed as the request allows (HttpServerReply::stream_framing); the
    // reply's headers are completed for it. Open it before the request is
    // moved away, if it is.
    WFReplyStream *open_reply_stream(size_t capacity = WFReplyStream::DEFAULT_CAPACITY)
    {
        WFReplyStream *stream =
            this->open_reply_stream(this->reply_.stream_framing(this->req), capacity);
        if (stream)
            this->reply_.stream_opened(stream);
        return stream;
    }
    // The same for a body of length bytes, sent with that Content-Length
    // (FRAMING_LENGTH, or none for HEAD): the connection is kept after it
    // when the request allows, whatever its HTTP version.
    WFReplyStream *open_sized_reply_stream(uint64_t length,
                                           size_t capacity = WFReplyStream::DEFAULT_CAPACITY)
    {
        WFReplyStream *stream =
            this->open_reply_stream(this->reply_.stream_framing(this->req, true), capacity, length);
        if (stream)
            this->reply_.stream_opened(stream, true, length);
        return stream;
    }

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
