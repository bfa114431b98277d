#include "workflow/Communicator.h"

#include <errno.h>

#include "server/detail/SessionConnection.h"

// A server session's connection is always one of the server's own: an
// accepted socket or an in-memory exchange.

int Communicator::reply(CommSession *session, CommMessageOut *out, int keep_alive, int *error)
{
    auto *conn = static_cast<server_detail::SessionConnection *>(session->conn_);
    return conn->reply(out, keep_alive, error);
}

void Communicator::noreply(CommSession *session)
{
    auto *conn = static_cast<server_detail::SessionConnection *>(session->conn_);
    conn->noreply();
}

void Communicator::stream(CommSession *session, SeriesWork *series)
{
    auto *conn = static_cast<server_detail::SessionConnection *>(session->conn_);
    conn->stream(series);
}

void Communicator::wait_push_room(CommSession *session, std::function<void()> cb)
{
    auto *conn = static_cast<server_detail::SessionConnection *>(session->conn_);
    if (!conn) {
        cb();
        return;
    }
    conn->wait_push_room(std::move(cb));
}

WFReplyStream *Communicator::open_stream(CommSession *session, int framing, size_t capacity)
{
    auto *conn = static_cast<server_detail::SessionConnection *>(session->conn_);
    if (!conn) {
        errno = ENOENT;
        return nullptr;
    }
    return conn->open_stream((WFReplyStream::Framing)framing, capacity);
}
