#pragma once

// Runs requests through the real server task and pipeline without a socket:
// the request bytes go through the engine's parser, handle(TOREPLY) starts
// the request's series (process, handlers, queued tasks), and once the
// series has run out the reply is finalised by the task's own message_out()
// and encoded as the engine would write it (file regions read from their
// files); then the completion callbacks run as after a real reply.

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/HttpServer.h"
#include "core/HttpServerTask.h"
#include "workflow/Communicator.h"
#include "workflow/WFGlobal.h"

namespace morvel_test
{

// A reply as it would go on the wire, split up.
struct Reply
{
    std::string wire;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The task's keep-alive timeout after finalisation (ms; 0 closes).
    int keep_alive_ms = -2;
    // The file regions of the encoded reply: their descriptors, in order.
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

// Stands in for the server that made the task when a test supplies its own
// process function.
class NullService : public CommService
{
protected:
    CommSession* new_session(long long, CommConnection*) override { return nullptr; }
};

// The framework's server with its pipeline reachable from tests.
class PipelineServer : public morvel::HttpServer
{
public:
    CommService* service() { return this; }
    morvel::HttpServerTask::ProcFunc& proc() { return process; }
    const WFServerParams& server_params() const { return params; }
};

class ProbeTask : public morvel::HttpServerTask
{
public:
    ProbeTask(CommService* service, ProcFunc& proc) : HttpServerTask(service, proc) {}
    ~ProbeTask() override
    {
        if (deleted)
            deleted->store(true);
    }

    // Set when the engine deletes the task (with its series).
    std::shared_ptr<std::atomic<bool>> deleted;
    // Filled at the reply point.
    std::shared_ptr<Reply> reply;

protected:
    // The reply point with a connection that takes everything at once:
    // message_out(), encode, then SUCCESS, the callbacks and the end of
    // the series.
    void dispatch() override
    {
        if (reply)
            *reply = finalise();
        this->state = WFT_STATE_SUCCESS;
        this->subtask_done();
    }

    // A null vector is a file region: the connection would send its bytes
    // from the file, so they are read from there into the wire text. A
    // file that ends early fails the test, as the connection would close.
    static void append_file_region(const CommFileRegion& region, size_t len, std::string* wire)
    {
        size_t done = 0;
        char buf[65536];
        while (done < len)
        {
            size_t want = std::min(len - done, sizeof buf);
            ssize_t got = pread(region.fd, buf, want, region.offset + static_cast<off_t>(done));
            if (got <= 0)
                break;
            wire->append(buf, static_cast<size_t>(got));
            done += static_cast<size_t>(got);
        }
        EXPECT_EQ(done, len) << "file region of fd " << region.fd << " at " << region.offset
                             << " is short";
    }

    Reply finalise()
    {
        CommMessageOut* msg = this->message_out();
        struct iovec vectors[256];
        int n = msg->encode(vectors, 256);
        std::string wire;
        std::vector<int> fds;
        int region = 0;
        for (int i = 0; i < n; ++i)
        {
            if (vectors[i].iov_base)
                wire.append(static_cast<const char*>(vectors[i].iov_base), vectors[i].iov_len);
            else
            {
                CommFileRegion file = msg->file_region(region++);
                fds.push_back(file.fd);
                append_file_region(file, vectors[i].iov_len, &wire);
            }
        }
        Reply r = split_reply(wire);
        r.region_fds = std::move(fds);
        r.keep_alive_ms = this->keep_alive_timeo;
        return r;
    }
};

struct RunOptions
{
    long long seq = 0;
    int keep_alive_ms = 60000;
    size_t size_limit = static_cast<size_t>(-1);
};

// A request whose series has started: when start_task returns, process has
// run and the first task it queued has been dispatched (a go task is in its
// compute queue).
struct PendingTask
{
    std::shared_ptr<Reply> reply = std::make_shared<Reply>();
    // Set when the engine deletes the task (with its series).
    std::shared_ptr<std::atomic<bool>> deleted = std::make_shared<std::atomic<bool>>(false);
    bool started = false;

    // Handlers in compute queues finish on other threads; the task is
    // deleted with its series, after every callback. Waits 10 s at most.
    Reply wait() const
    {
        if (!started)
            return *reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!deleted->load())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "request did not finish within 10 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return *reply;
    }
};

// Feeds raw to a new task of service/proc and starts its series.
inline PendingTask start_task(CommService* service, morvel::HttpServerTask::ProcFunc& proc,
                              const std::string& raw, const RunOptions& opt = RunOptions())
{
    PendingTask pending;
    auto* task = new ProbeTask(service, proc);
    task->deleted = pending.deleted;
    task->reply = pending.reply;
    task->set_keep_alive(opt.keep_alive_ms);
    task->get_req()->set_size_limit(opt.size_limit);
    Communicator::attach(task, opt.seq, nullptr);

    size_t size = raw.size();
    int parsed = task->get_req()->append(raw.data(), &size);
    if (parsed == -1)
    {
        // Refused by the parser: the connection would send the message's
        // own failure reply and close, without process or callbacks.
        const void* buf;
        size_t len = task->get_req()->failure_reply(errno, &buf);
        *pending.reply = split_reply(std::string(static_cast<const char*>(buf), len));
        pending.reply->keep_alive_ms = 0;
    }
    EXPECT_NE(parsed, 0) << "request incomplete: " << raw;
    if (parsed != 1)
    {
        task->dismiss();
        pending.deleted->store(true);
        return pending;
    }

    Communicator::handle(task, WFT_STATE_TOREPLY, 0);
    pending.started = true;
    return pending;
}

// Feeds raw to a new task of service/proc and runs it to its end.
inline Reply run_task(CommService* service, morvel::HttpServerTask::ProcFunc& proc,
                      const std::string& raw, const RunOptions& opt = RunOptions())
{
    return start_task(service, proc, raw, opt).wait();
}

// A request through a process function of the test's own.
class ProcRunner
{
public:
    using Proc = std::function<void(ProbeTask*)>;

    explicit ProcRunner(Proc proc)
        : proc_(std::move(proc)),
          fn_([this](morvel::HttpTask* t) { proc_(static_cast<ProbeTask*>(t)); })
    {
    }

    Reply run(const std::string& raw, const RunOptions& opt = RunOptions())
    {
        return run_task(&service_, fn_, raw, opt);
    }
    // The runner must outlive the request.
    PendingTask start(const std::string& raw, const RunOptions& opt = RunOptions())
    {
        return start_task(&service_, fn_, raw, opt);
    }

private:
    Proc proc_;
    morvel::HttpServerTask::ProcFunc fn_;
    NullService service_;
};

inline std::string get(const std::string& target, const std::string& extra_headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

}  // namespace morvel_test
