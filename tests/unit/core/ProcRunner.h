#pragma once

// Requests through TestClient, so that the server's own session, the
// engine's parser, the task's dispatch and reply path and its completion
// callbacks all run, with a process function of the test's own in place
// of the framework's routing where a test looks at one unit (a response's
// answers, the task's finalisation, a router called by hand). The reply is
// split as it went on the wire (header names in their case, a chunked body
// with its framing), and a completion callback added before the test's
// function notes what the wire does not show: the keep-alive timeout the
// task ended with and the descriptors of the reply's file regions.

#include <string.h>
#include <strings.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/HttpServer.h"
#include "core/HttpServerTask.h"
#include "core/TestClient.h"
#include "workflow/Communicator.h"

namespace morvel_test
{

// A reply as it went on the wire, split up.
struct Reply
{
    std::string wire;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The task's keep-alive timeout once it had replied (ms; 0 closes);
    // -2 when no task of the test's function replied.
    int keep_alive_ms = -2;
    // The file regions of the reply: their descriptors, in order.
    std::vector<int> region_fds;

    // The value of the first header line named name (exact case), or
    // "<absent>".
    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (h.first == name)
                return h.second;
        return "<absent>";
    }
    int count(const std::string& name) const
    {
        int n = 0;
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                ++n;
        return n;
    }
};

// The first reply of wire: everything after its header block is its body.
inline Reply split_reply(const std::string& wire)
{
    Reply r;
    r.wire = wire;
    size_t head_end = wire.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return r;
    r.body = wire.substr(head_end + 4);
    size_t pos = wire.find("\r\n");
    r.status_line = wire.substr(0, pos);
    while (pos < head_end)
    {
        size_t next = wire.find("\r\n", pos + 2);
        std::string line = wire.substr(pos + 2, next - pos - 2);
        size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    return r;
}

// What the probe callback saw of one task.
struct TaskNote
{
    int keep_alive_ms = -2;
    std::vector<int> region_fds;
};

// Runs after the reply was sent and before the callbacks the answers
// registered (which close the files): the message is as it was sent, and
// encoding it again lists its regions.
inline TaskNote note_task(morvel::HttpTask* task)
{
    TaskNote note;
    note.keep_alive_ms = Communicator::keep_alive_timeout(task);
    struct iovec vectors[256];
    int n = task->get_resp()->encode(vectors, 256);
    int region = 0;
    for (int i = 0; i < n; ++i)
        if (!vectors[i].iov_base)
            note.region_fds.push_back(task->get_resp()->file_region(region++).fd);
    return note;
}

struct RunOptions
{
    // Requests on the connection before this one (its index there).
    long long seq = 0;
    int keep_alive_ms = 60000;
    size_t size_limit = static_cast<size_t>(-1);
};

// A server whose every request runs the test's function on its task; the
// notes of the tasks, in the order they replied.
class ProcServer : public morvel::HttpServer
{
public:
    using Proc = std::function<void(morvel::HttpServerTask*)>;

    explicit ProcServer(Proc proc) : proc_(std::move(proc))
    {
        process = [this](morvel::HttpTask* t) {
            auto* task = static_cast<morvel::HttpServerTask*>(t);
            task->add_callback([this](morvel::HttpTask* done) {
                TaskNote note = note_task(done);
                std::lock_guard<std::mutex> lock(mutex_);
                notes_.push_back(std::move(note));
            });
            proc_(task);
        };
    }
    // Waits for requests still running, whose callbacks use the members.
    ~ProcServer() override { stop(); }

    std::vector<TaskNote> notes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    // Requests whose series has started: the test's function has run and
    // the first task it queued has been dispatched (a go task is in its
    // compute queue).
    long long started() const { return started_.load(); }

protected:
    // As the framework's server makes its tasks, but of the kind that
    // counts started series.
    CommSession* new_session(long long, CommConnection*) override
    {
        auto* task = new Task(this);
        task->set_keep_alive(params.keep_alive_timeout);
        task->set_receive_timeout(params.receive_timeout);
        task->get_req()->set_size_limit(params.request_size_limit);
        return task;
    }

private:
    class Task : public morvel::HttpServerTask
    {
    public:
        explicit Task(ProcServer* server) : HttpServerTask(server, server->process), owner_(server)
        {
        }

    protected:
        // The request's series starts inside handle(TOREPLY), which may end
        // it and delete the task before returning.
        void handle(int state, int error) override
        {
            ProcServer* owner = owner_;
            HttpServerTask::handle(state, error);
            if (state == WFT_STATE_TOREPLY)
                owner->started_++;
        }

    private:
        ProcServer* owner_;
    };

    Proc proc_;
    mutable std::mutex mutex_;
    std::vector<TaskNote> notes_;
    std::atomic<long long> started_{0};
};

// The reply to the last of n requests of wire, each framed by its
// Content-Length (the replies before it carry no chunked body).
inline Reply last_reply(const std::string& wire, long long n)
{
    size_t start = 0;
    for (long long i = 0; i + 1 < n; ++i)
    {
        Reply r = split_reply(wire.substr(start));
        size_t head_end = wire.find("\r\n\r\n", start);
        std::string length = r.header("Content-Length");
        if (head_end == std::string::npos || length == "<absent>")
            return Reply();
        start = head_end + 4 + std::stoul(length);
    }
    return split_reply(wire.substr(start));
}

// A request still running (ProcRunner::start).
struct PendingTask
{
    std::shared_ptr<morvel::TestFuture> future;

    // The reply once the request's series has ended (the client's 10 s
    // timeout at most).
    Reply wait() const
    {
        const morvel::TestResponse& resp = future->get();
        EXPECT_NE(resp.error, ETIMEDOUT) << "request did not finish within 10 s";
        return split_reply(resp.raw);
    }
    bool finished() const { return future->ready(); }
};

// Requests through a process function of the test's own.
class ProcRunner
{
public:
    using Proc = ProcServer::Proc;

    explicit ProcRunner(Proc proc) : server_(std::move(proc)) {}

    // The reply to raw sent on a connection after opt.seq requests for
    // "/" that were kept open.
    Reply run(const std::string& raw, const RunOptions& opt = RunOptions())
    {
        server_.keep_alive_timeout(opt.keep_alive_ms).request_size_limit(opt.size_limit);
        std::string bytes;
        for (long long i = 0; i < opt.seq; ++i)
            bytes += "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
        size_t first_note = server_.notes().size();
        morvel::TestResponse resp = morvel::TestClient(server_).send_raw(bytes + raw);
        EXPECT_NE(resp.error, ETIMEDOUT) << "request did not finish within 10 s";
        Reply r = last_reply(resp.raw, opt.seq + 1);
        std::vector<TaskNote> notes = server_.notes();
        if (notes.size() == first_note + static_cast<size_t>(opt.seq) + 1)
        {
            r.keep_alive_ms = notes.back().keep_alive_ms;
            r.region_fds = notes.back().region_fds;
        }
        return r;
    }

    // GET target; returns once its series has started (ProcServer::started,
    // 10 s at most). The runner must outlive the request.
    PendingTask start(const std::string& target)
    {
        PendingTask pending;
        long long before = server_.started();
        pending.future = std::make_shared<morvel::TestFuture>(
            morvel::TestClient(server_).send_async(morvel::TestRequest("GET", target)));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_.started() == before && !pending.future->ready())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "request was not started within 10 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return pending;
    }

    ProcServer& server() { return server_; }

private:
    ProcServer server_;
};

// The reply of server to raw, as one connection's input.
inline Reply send(morvel::HttpServer& server, const std::string& raw)
{
    morvel::TestResponse resp = morvel::TestClient(server).send_raw(raw);
    EXPECT_NE(resp.error, ETIMEDOUT) << "request did not finish within 10 s";
    return split_reply(resp.raw);
}

inline std::string get(const std::string& target, const std::string& extra_headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

}  // namespace morvel_test
