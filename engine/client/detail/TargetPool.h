#pragma once

#include <stddef.h>
#include <stdint.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace client_detail
{

// The connections of one kind of client (a database protocol, say) to each
// of its targets, over all event loops: at most a cap of them open per
// target, idle ones shared by every loop, and the tasks that find the cap
// reached queued until a connection comes free.
//
// A connection belongs to the loop it was opened on (loop) and is only used
// there: a task that is given one continues on that loop. So a task never
// waits for a slot that a connection idle on another loop holds.
//
// The queue is kept per loop (the one each waiter asked from). A connection
// given back goes to the oldest waiter of its own loop, which takes it
// without a hand-off between threads, unless the oldest waiter of all has
// been passed over max_passed times already: then to that one. A freed slot
// goes to the oldest waiter of all. So under load most grants stay on one
// thread, and no waiter is passed over more than max_passed times in a row.
//
// Every connection opened under a slot ends with exactly one closed() call
// by whoever holds it then: the task that used it, or the idle watch that
// found it in the idle list (see forget_idle). The pool itself never closes
// a connection; it only hands them on.
//
// Any thread; one mutex, never held while a callback runs.
template<class Conn>
class TargetPool
{
public:
    // What a waiting task is given: a connection with the loop it belongs
    // to, or a null conn, which means the task holds a slot and opens a
    // connection of its own. Called on the thread that freed it.
    using Grant = std::function<void(std::shared_ptr<Conn> conn, boost::asio::io_context *loop)>;

    struct Checkout
    {
        enum Kind
        {
            Idle,   // conn and loop are set: use it (on loop)
            Open,   // a slot is held: open a connection
            Queued, // grant runs later; ticket identifies the wait
            Full    // all slots taken, nothing queued (queue false)
        } kind;
        std::shared_ptr<Conn> conn;
        boost::asio::io_context *loop = nullptr;
        uint64_t ticket = 0;
    };

    static TargetPool& instance()
    {
        static TargetPool *pool = new TargetPool; // outlives the loops
        return *pool;
    }

    // A connection to key, most recently idle first (the most recent one of
    // loop prefer, when there is one: the task need not move); else a slot,
    // while fewer than cap (>= 1) are open; else a place in the queue, or
    // with queue false nothing (Full; grant is dropped).
    // A queued task waits on prefer's queue.
    Checkout checkout(const std::string& key, size_t cap, Grant grant,
                      boost::asio::io_context *prefer = nullptr, bool queue = true)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Target& t = targets_[key];
        Checkout out;
        if (!t.idle.empty()) {
            size_t pick = t.idle.size() - 1;
            for (size_t i = t.idle.size(); prefer && i-- > 0;) {
                if (t.idle[i].loop == prefer) {
                    pick = i;
                    break;
                }
            }
            out.kind = Checkout::Idle;
            out.conn = std::move(t.idle[pick].conn);
            out.loop = t.idle[pick].loop;
            t.idle.erase(t.idle.begin() + long(pick));
        } else if (t.open < cap) {
            ++t.open;
            out.kind = Checkout::Open;
        } else if (!queue) {
            out.kind = Checkout::Full;
        } else {
            out.kind = Checkout::Queued;
            out.ticket = ++next_ticket_;
            t.queue_of(prefer).push_back(Waiter{out.ticket, std::move(grant), 0});
            ++t.waiting;
        }
        return out;
    }

    // Leaves the queue (a task that timed out waiting). False when its
    // grant has already been called or is being called: the task then
    // holds what it was given and must pass it on (checkin or closed).
    bool cancel(const std::string& key, uint64_t ticket)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = targets_.find(key);
        if (it == targets_.end())
            return false;
        Target& t = it->second;
        for (Queue& q : t.queues) {
            for (auto w = q.waiters.begin(); w != q.waiters.end(); ++w) {
                if (w->ticket == ticket) {
                    q.waiters.erase(w);
                    --t.waiting;
                    return true;
                }
            }
        }
        return false;
    }

    // A healthy connection the holder is done with: to a waiter (of loop
    // first, see above), or into the idle list. Returns true when it went idle; the caller
    // then watches it on loop and calls forget_idle if it dies or its idle
    // time ends.
    bool checkin(const std::string& key, std::shared_ptr<Conn> conn, boost::asio::io_context *loop)
    {
        Grant grant;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Target& t = targets_[key];
            if (t.waiting == 0) {
                t.idle.push_back(Idle{std::move(conn), loop});
                return true;
            }
            grant = t.next_waiter(loop);
        }
        grant(std::move(conn), loop);
        return false;
    }

    // The holder closed its connection (or gave up a slot it never used):
    // the slot goes to the oldest waiter, who opens a connection of its own.
    void closed(const std::string& key)
    {
        Grant grant;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Target& t = targets_[key];
            if (t.waiting == 0) {
                --t.open;
                return;
            }
            grant = t.next_waiter(nullptr);
        }
        grant(nullptr, nullptr);
    }

    // The idle watch of conn fired (peer closed, idle time over): true if
    // conn was still idle, in which case it has left the list and the
    // caller closes it and calls closed(). False if a task took it first;
    // that task owns it and finds it dead.
    bool forget_idle(const std::string& key, const Conn *conn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = targets_.find(key);
        if (it == targets_.end())
            return false;
        auto& idle = it->second.idle;
        for (auto i = idle.begin(); i != idle.end(); ++i) {
            if (i->conn.get() == conn) {
                idle.erase(i);
                return true;
            }
        }
        return false;
    }

    // Connections open under key (idle or in use), and tasks waiting.
    size_t open_count(const std::string& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = targets_.find(key);
        return it == targets_.end() ? 0 : it->second.open;
    }
    size_t waiting_count(const std::string& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = targets_.find(key);
        return it == targets_.end() ? 0 : it->second.waiting;
    }

    // Takes every idle connection out (process exit); the caller closes
    // them on their loops and calls closed() for each.
    std::vector<std::pair<std::string, std::shared_ptr<Conn>>> take_all_idle()
    {
        std::vector<std::pair<std::string, std::shared_ptr<Conn>>> all;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, t] : targets_) {
            for (Idle& i : t.idle)
                all.emplace_back(key, std::move(i.conn));
            t.idle.clear();
        }
        return all;
    }

    // How many grants may go past the oldest waiter of all to waiters of
    // the granting loop before it is served: a bound on the unfairness
    // that buys grants without a hand-off between threads.
    static constexpr unsigned max_passed = 8;

private:
    struct Idle
    {
        std::shared_ptr<Conn> conn;
        boost::asio::io_context *loop;
    };
    struct Waiter
    {
        uint64_t ticket; // rising in arrival order
        Grant grant;
        unsigned passed; // grants that went past it while it was the oldest
    };
    // The waiters that asked from one loop, oldest first.
    struct Queue
    {
        boost::asio::io_context *loop;
        std::deque<Waiter> waiters;
    };
    struct Target
    {
        size_t open = 0;
        std::vector<Idle> idle;    // oldest first
        std::vector<Queue> queues; // one per loop asked from; a few
        size_t waiting = 0;        // over all queues

        std::deque<Waiter>& queue_of(boost::asio::io_context *loop)
        {
            for (Queue& q : queues) {
                if (q.loop == loop)
                    return q.waiters;
            }
            queues.push_back(Queue{loop, {}});
            return queues.back().waiters;
        }

        // Takes out the waiter a grant from loop goes to (waiting > 0): the
        // oldest of loop's queue, unless the oldest of all has been passed
        // over enough (or loop is null, or has nobody waiting).
        Grant next_waiter(boost::asio::io_context *loop)
        {
            std::deque<Waiter> *own = nullptr, *oldest = nullptr;
            for (Queue& q : queues) {
                if (q.waiters.empty())
                    continue;
                if (loop && q.loop == loop)
                    own = &q.waiters;
                if (!oldest || q.waiters.front().ticket < oldest->front().ticket)
                    oldest = &q.waiters;
            }
            std::deque<Waiter> *from = oldest;
            if (own && own != oldest && oldest->front().passed < max_passed) {
                ++oldest->front().passed;
                from = own;
            }
            Grant grant = std::move(from->front().grant);
            from->pop_front();
            --waiting;
            return grant;
        }
    };

    TargetPool() = default;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Target> targets_;
    uint64_t next_ticket_ = 0;
};

} // namespace client_detail
