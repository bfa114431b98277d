#include "server/detail/ServerListener.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/detail/ServerCore.h"

namespace server_detail
{

ServerListener::ServerListener(ServerCore *core, net_detail::LoopPoller *poller, int fd) :
    core_(core),
    poller_(poller),
    fd_(fd),
    pause_timer_(poller->context())
{
}

ServerListener::~ServerListener()
{
    close();
}

int ServerListener::open()
{
    return poller_->add(fd_, EPOLLIN, this);
}

void ServerListener::close()
{
    if (fd_ < 0)
        return;
    pause_timer_.cancel();
    poller_->remove(fd_, false);
    ::close(fd_);
    fd_ = -1;
}

void ServerListener::on_poll(uint32_t)
{
    if (fd_ < 0 || paused_)
        return;

    // The cap lets the loop's other work run; connections left over raise the event again, as the
    // watch is level-triggered.
    for (int i = 0; i < ACCEPTS_PER_EVENT; i++) {
        struct sockaddr_storage addr;
        socklen_t addrlen = sizeof addr;
        int fd = accept4(fd_, (struct sockaddr *)&addr, &addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            core_->accepted(fd, (struct sockaddr *)&addr, addrlen);
            // The core may have shut the listener down meanwhile.
            if (fd_ < 0)
                return;
            continue;
        }

        switch (errno) {
        // These concern a single connection or an interrupted call, so the next accept may
        // succeed.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM: continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: pause(); return;
        default: // EAGAIN: drained
            return;
        }
    }
}

void ServerListener::pause()
{
    // Level-triggered: a pending connection would wake the loop at once
    // again, so stop watching until some descriptors may be free.
    paused_ = true;
    poller_->modify(fd_, 0, this);
    pause_timer_.expires_after(std::chrono::milliseconds(PAUSE_MS));
    pause_timer_.async_wait([this](const boost::system::error_code& ec) {
        // A wait that had already expired when close() cancelled it arrives without an error, so
        // fd_ is tested too.
        if (ec || fd_ < 0)
            return;
        paused_ = false;
        poller_->modify(fd_, EPOLLIN, this);
    });
}

} // namespace server_detail
