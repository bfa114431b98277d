#pragma once

#include <memory>
#include <string>
#include <utility>

namespace server_detail
{
struct MemoryExchangeState;
}

// One client connection's worth of input run through a server without a
// socket (WFServerBase::exchange), and what the server sent back.
//
// The input is what a client would write on one connection: one request,
// or several after one another (pipelined). Each goes the way a request
// read from a socket goes: the server's new_session() makes its session,
// the request's bytes are fed to the session's message in pieces of at
// most 64 KiB (so framing, size limits, header rules and "100 Continue"
// apply, and a request that fails gets the message's failure reply), its
// series runs on the engine's threads, and the reply is encoded as for a
// socket, file regions read from their files, into the output. The next
// request starts once the reply has been written and the connection is to
// be kept; it ends when the server closes the connection or the input runs
// out. Push streams write into the output as they go.
//
// The exchange has finished when the connection has been closed and every
// request's series has ended (completion callbacks included); from then on
// output() and the counts are final. Until then output() is what has been
// written so far.
//
// Threads: any thread may wait, look or disconnect; the work runs on the
// engine's threads (the first steps on an event loop, as for a socket).
// Never wait on an engine thread for an exchange to finish. The handle is
// a shared reference: copies see the same exchange, and dropping every
// handle leaves a running exchange running.
class WFMemoryExchange
{
public:
    // An exchange that never ran: finished, error ENOTCONN.
    WFMemoryExchange() = default;

    // Blocks until the exchange has finished or timeout ms have passed
    // (-1: no limit); true when it has finished.
    bool wait(int timeout) const;
    bool finished() const;

    // The client goes away, as a peer closing its connection: a reply not
    // written yet is dropped (the session ends SYS_ERROR/ENOENT), a push
    // stream ends (its wait on a conditional is released, pushes fail), and
    // no further request is read. Requests already handed to the server
    // still run to their end. Any thread; again or after the end it does
    // nothing.
    void disconnect();

    // Every byte the server wrote to the client, in order: interim replies,
    // replies, failure replies, pushed bytes.
    std::string output() const;

    // Why the connection ended, once finished:
    //   0             the server closed it after a reply, or the input ran
    //                 out between requests (kept_alive() then tells whether
    //                 the server would have kept it for another);
    //   EBADMSG, EMSGSIZE  a request did not parse, or was over the size
    //                 limit (its failure reply is in the output);
    //   ENODATA       the input ended inside a request, which was dropped
    //                 unanswered, as for a peer that leaves half-way;
    //   ECONNABORTED  disconnect() came first;
    //   ESHUTDOWN     the server was stopping and took no (further)
    //                 request;
    //   ECONNREFUSED  the server's new_session() refused the request;
    //   others        writing a reply failed with that errno (EIO: a file
    //                 region ended early; the output holds the reply as far
    //                 as it got).
    int error() const;
    bool kept_alive() const;
    // Requests handed to the server (whose series started).
    long long requests() const;

private:
    explicit WFMemoryExchange(std::shared_ptr<server_detail::MemoryExchangeState> state) :
        state_(std::move(state))
    {
    }

    std::shared_ptr<server_detail::MemoryExchangeState> state_;

    friend class WFServerBase;
};
