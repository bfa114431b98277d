// The framework's share of one request, without sockets: a GET /?name=Ann
// parsed by the engine, run through the server task and its series, and
// finalised and encoded as the engine would write it, once by the bare
// engine server task (the greeting written by hand, as in
// http_server_bench) and once by greeting_server's pipeline (header map,
// URI parse, query split, route lookup, handler, reply finalisation).
// The difference is what the framework costs per request. The argument is
// how many bytes of other memory are touched before each request (0, or
// enough to empty the L1 data cache).
#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BareGreeting.h"
#include "core/HttpServer.h"
#include "workflow/Communicator.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFHttpServerTask.h"

namespace
{

const std::string kRequest =
    "GET /?name=Ann HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nUser-Agent: wrk\r\n\r\n";

size_t g_sink = 0;

// The reply point without a socket: finalise and encode, then finish.
template<class Task>
class Probe : public Task
{
public:
    using Task::Task;

protected:
    void dispatch() override
    {
        CommMessageOut *msg = this->message_out();
        struct iovec vectors[64];
        int n = msg->encode(vectors, 64);
        for (int i = 0; i < n; ++i)
            g_sink += vectors[i].iov_len;
        this->state = WFT_STATE_SUCCESS;
        this->subtask_done();
    }
};

template<class Task, class Proc>
void run_one(CommService *service, Proc& proc)
{
    auto *task = new Probe<Task>(service, proc);
    task->set_keep_alive(60000);
    Communicator::attach(task, 0, nullptr);
    size_t size = kRequest.size();
    if (task->get_req()->append(kRequest.data(), &size) != 1)
        abort();
    // Runs the whole series on this thread and deletes the task.
    Communicator::handle(task, WFT_STATE_TOREPLY, 0);
}

class NullService : public CommService
{
protected:
    CommSession *new_session(long long, CommConnection *) override { return nullptr; }
};

// Touches `bytes` of other memory (a 16 MB ring, so mostly from the L3
// cache), as the kernel's work between two requests does in a loaded
// server: with 48 KB the L1 data cache holds none of the request's lines
// when it starts, and what the framework costs then includes the lines it
// touches, not only its instructions.
void evict(size_t bytes)
{
    static std::vector<char> other(16 << 20);
    static size_t at = 0;
    for (size_t i = 0; i < bytes; i += 64) {
        other[at] += 1;
        at = (at + 64) % other.size();
    }
}

void BM_BareEngineTask(benchmark::State& state)
{
    NullService service;
    WFHttpServerTask::process_type proc = bench::greet;
    for (auto _ : state) {
        evict(state.range(0));
        run_one<WFHttpServerTask>(&service, proc);
    }
}
BENCHMARK(BM_BareEngineTask)->Arg(0)->Arg(48 << 10);

class GreetingServer : public morvel::HttpServer
{
public:
    GreetingServer()
    {
        GET("/", [](const morvel::HttpReq *req, morvel::HttpResp *resp) {
            static const std::string kDefaultName = "undefined";
            resp->String("Hello " + req->default_query("name", kDefaultName) + " !");
        });
    }
    CommService *service() { return this; }
    morvel::HttpServerTask::ProcFunc& proc() { return process; }
};

void BM_GreetingPipeline(benchmark::State& state)
{
    GreetingServer server;
    for (auto _ : state) {
        evict(state.range(0));
        run_one<morvel::HttpServerTask>(server.service(), server.proc());
    }
}
BENCHMARK(BM_GreetingPipeline)->Arg(0)->Arg(48 << 10);

} // namespace

BENCHMARK_MAIN();
