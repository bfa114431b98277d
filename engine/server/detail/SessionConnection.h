#pragma once

#include "workflow/CommMessage.h"
#include "workflow/Communicator.h"
#include "workflow/WFReplyStream.h"

class SeriesWork;

namespace server_detail
{

// A connection that a server's sessions answer on: an accepted socket
// (ServerConnection) or input run through the server in memory
// (MemoryConnection). Communicator's reply(), noreply() and stream() for a
// server session land here; each kind keeps their contracts (see
// Communicator).
class SessionConnection : public CommConnection
{
public:
    virtual int reply(CommMessageOut *out, int keep_alive, int *error) = 0;
    virtual void noreply() = 0;
    virtual void stream(SeriesWork *series) = 0;
    // Communicator::open_stream: a stream for the body of the session's
    // reply (see WFReplyStream), or null with errno.
    virtual WFReplyStream *open_stream(WFReplyStream::Framing framing, size_t capacity) = 0;
    // The session's reply stream has bytes (or its end, or an abort) after
    // the connection found none: any thread, with the stream's lock held.
    virtual void stream_wake() = 0;
    // Communicator::wait_push_room.
    virtual void wait_push_room(std::function<void()> cb) = 0;

protected:
    ~SessionConnection() override = default;
};

} // namespace server_detail
