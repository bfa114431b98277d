#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "net/detail/DeadlineQueue.h"

class CommConnection;
struct epoll_event;

namespace net_detail
{

// Receives the epoll events of one descriptor.
class PollHandler
{
public:
    virtual void on_poll(uint32_t events) = 0;

protected:
    ~PollHandler() = default;
};

// The server side's I/O on one event loop. Descriptors are registered in an
// epoll set of the loop's own (edge-triggered for connections), which the
// loop's io_context watches as a single descriptor: a connection costs no
// Asio socket, no per-operation allocation and no epoll_ctl per request,
// and an idle one no buffer. Received bytes land in one buffer per loop.
//
// Created for every loop at the first use and never destroyed (the loops'
// io_contexts live until the process ends too). Outbound connections use
// the same set (attach, hold): their events come in the same batches as the
// server's.
//
// Loop thread only, except of(), count(), context(), post() and defer().
class LoopPoller
{
public:
    static LoopPoller& of(size_t index);
    static size_t count();
    // The calling thread's poller, or null off the loops.
    static LoopPoller *current();
    // The poller of ioc, called on the thread that runs it: the loop's own
    // for an engine loop; for any other io_context (a test's own) one kept
    // as a service of that context, which goes with it.
    static LoopPoller& of_context(boost::asio::io_context& ioc);

    size_t index() const { return index_; }
    boost::asio::io_context& context() { return ioc_; }

    template<class F>
    void post(F&& fn)
    {
        boost::asio::post(ioc_, std::forward<F>(fn));
    }

    // Like post(), for work that continues what an event started: called
    // on the loop's thread while an epoll batch is delivered, fn runs once
    // the events of the batch's current round have been handled, before
    // the next round is polled (and so before the loop's queued handlers,
    // which wait for the whole batch). Otherwise it is post(). Never runs
    // fn inside the call.
    template<class F>
    void defer(F&& fn)
    {
        if (current() == this && delivering_)
            deferred_.emplace_back(std::forward<F>(fn));
        else
            post(std::forward<F>(fn));
    }

    // epoll_ctl wrappers; 0 or -1 with errno. remove() must be called for
    // every added descriptor, before or after closing it.
    int add(int fd, uint32_t events, PollHandler *handler);
    int modify(int fd, uint32_t events, PollHandler *handler);
    void remove(int fd, bool closed);

    // Descriptors watched only while someone waits on them (outbound
    // connections): they do not keep the poller waiting by themselves;
    // each wait is bracketed by hold() and unhold() instead, so that a
    // loop whose only descriptors idle unwatched can run out of work.
    // detach() must come before the descriptor is closed; events for
    // handler already taken from the set and not yet delivered are
    // dropped, so handler may be destroyed right after.
    int attach(int fd, uint32_t events, PollHandler *handler);
    void detach(int fd, PollHandler *handler);
    void hold();
    void unhold();
    // For removing an attached descriptor from a thread other than the
    // loop's once the loop no longer runs.
    int epoll_fd() const { return epfd_; }

    char *buffer() { return buffer_.get(); }
    size_t buffer_size() const { return BUFFER_SIZE; }

    DeadlineQueue& deadlines() { return deadlines_; }

    // CLOCK_MONOTONIC in ns; within an epoll batch, the batch's start (one
    // clock read serves all its events).
    int64_t now_ns() const { return batch_now_ns_ ? batch_now_ns_ : DeadlineQueue::now_ns(); }

    // Drops the loop's reference to conn after the running handler (and the
    // epoll batch it may be in) has returned.
    void release_later(CommConnection *conn);

    static constexpr size_t BUFFER_SIZE = 64 * 1024;
    static constexpr int MAX_EVENTS = 256;
    // Batches of at least BUSY_EVENTS are followed by another poll, up to
    // MAX_ROUNDS in all, before the loop's other handlers get their turn.
    static constexpr int BUSY_EVENTS = 4;
    static constexpr int MAX_ROUNDS = 8;

    LoopPoller(size_t index, boost::asio::io_context& ioc);
    LoopPoller(const LoopPoller&) = delete;
    LoopPoller& operator=(const LoopPoller&) = delete;

private:
    void watch();
    void stop_watching();
    void on_ready(const boost::system::error_code& ec);
    void flush_released();
    void run_deferred();

    size_t index_;
    boost::asio::io_context& ioc_;
    int epfd_;
    boost::asio::posix::stream_descriptor epdesc_;
    DeadlineQueue deadlines_;
    std::unique_ptr<char[]> buffer_;
    size_t users_ = 0;        // registered descriptors
    size_t holds_ = 0;        // waits on attached descriptors
    bool idle_check_ = false; // a turn that stops watching if unheld is queued
    bool watching_ = false;
    unsigned gen_ = 0; // tells the current wait from cancelled ones
    std::vector<CommConnection *> released_;
    int64_t batch_now_ns_ = 0; // 0 outside a batch
    // The batch being delivered: events [batch_next_, batch_size_) are
    // still to come.
    struct epoll_event *batch_ = nullptr;
    int batch_next_ = 0;
    int batch_size_ = 0;
    bool delivering_ = false; // on_ready() is delivering a batch
    std::vector<std::function<void()>> deferred_;
};

} // namespace net_detail
