#include "core/BluePrint.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "base/ErrorCode.h"
#include "core/Aspect.h"
#include "core/Cors.h"
#include "core/HttpMsg.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTaskFactory.h"

using morvel::BluePrint;
using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel::Verb;
using morvel_test::ProcRunner;
using morvel_test::Reply;

namespace
{

// Reads the route table through stderr, where print_routes() writes it as one "[MORVEL]
// GET\t/path" line per verb and path. gtest allows a single stderr capture at a time, so the
// caller must not be capturing already.
std::string listing(const BluePrint& bp)
{
    testing::internal::CaptureStderr();
    bp.router().print_routes();
    return testing::internal::GetCapturedStderr();
}

// Dispatches GET path through bp's router inside a real request series.
Reply call(const BluePrint& bp, Verb verb, const std::string& path, int* code = nullptr)
{
    ProcRunner runner([&](HttpServerTask* task) {
        int c = bp.router().call(verb, path, task);
        if (code)
            *code = c;
    });
    return runner.run(morvel_test::get(path));
}

// Thread-safe record of what happened, for handlers on compute threads and
// aspects.
class Journal
{
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads still
    // add events.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Writes its calls into a journal it does not own, which must therefore outlive the aspect. The
// same verdict is returned from before() and after(), so a test can see whether false stops
// anything.
class RecordingAspect : public morvel::Aspect
{
public:
    RecordingAspect(std::string name, Journal* journal, bool verdict)
        : name_(std::move(name)), journal_(journal), verdict_(verdict)
    {
    }
    bool before(const HttpReq*, HttpResp*) override
    {
        journal_->add(name_ + ".before");
        return verdict_;
    }
    // The entry carries the body size, so a handler that wrote "abc" gives "A.after 3". This shows
    // that after() saw the handler's output and not just that it was called.
    bool after(const HttpReq*, HttpResp* resp) override
    {
        // The final response: the handler's body is in it.
        journal_->add(name_ + ".after " + std::to_string(resp->get_output_body_size()));
        return verdict_;
    }

private:
    std::string name_;
    Journal* journal_;
    bool verdict_;
};

// Registers aspects for one test and removes (and deletes) them after it.
class ScopedAspects
{
public:
    // Takes ownership of the raw pointers and appends them, which keeps the order given by the
    // test.
    explicit ScopedAspects(std::vector<morvel::Aspect*> aspects)
    {
        auto& list = morvel::GlobalAspect::get_instance()->aspect_list;
        list.insert(list.end(), aspects.begin(), aspects.end());
    }
    // Empties the whole global list, not just the entries added here. An instance nested in
    // another would delete the outer one's aspects too, so a test keeps one at a time.
    ~ScopedAspects()
    {
        auto& list = morvel::GlobalAspect::get_instance()->aspect_list;
        for (morvel::Aspect* a : list)
            delete a;
        list.clear();
    }
};

// Opens once; every wait has a deadline.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    // Returns false if the gate is still closed at the deadline. The predicate is checked before
    // sleeping, so a wait that begins after open() returns at once, and a spurious wakeup does not
    // pass the gate.
    bool wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};

// Counts up; waiters wait for a value, with a deadline.
class Counter
{
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++n_;
        // Notified with the lock held, because ~ComputeThreadsHeld may destroy the counter soon
        // after its wait ends. The waiter needs the mutex to return, and by then this thread is
        // done with cond_.
        cond_.notify_all();
    }
    // Succeeds at n or above, so additions beyond the awaited value do no harm; false means the
    // deadline passed first.
    bool wait_for_value(int n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return n_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int n_ = 0;
};

// Holds every compute thread with a go task of a filler queue, each behind
// its own gate, so that the tasks queued meanwhile start one at a time, in
// the compute executor's order, once release_one() frees one thread: FIFO
// within a queue, queues taking turns. Releases everything when destroyed.
class ComputeThreadsHeld
{
public:
    ComputeThreadsHeld() : count_(WFGlobal::get_compute_executor()->thread_count())
    {
        // A Gate contains a mutex and cannot be moved, hence the unique_ptr. It also keeps the raw
        // pointers given to the tasks stable.
        for (int i = 0; i < count_; ++i)
            gates_.push_back(std::make_unique<Gate>());
        for (int i = 0; i < count_; ++i)
        {
            Gate* gate = gates_[i].get();
            // A filler that has started blocks its thread, so count_ started fillers must occupy
            // count_ different threads. With 4 threads, the fourth add() proves that none is free.
            WFTaskFactory::create_go_task("blueprint-test-filler", [this, gate] {
                started_.add();
                // After 10 seconds the filler leaves even if its gate is closed, so the controlled
                // start order lasts no longer than that.
                gate->wait(std::chrono::seconds(10));
                finished_.add();
            })->start();
        }
        held_ = started_.wait_for_value(count_, std::chrono::seconds(10));
    }
    // The fillers use this object's gates and counters, so destruction has to wait until each has
    // reported its end. Opening an already released gate again has no effect.
    ~ComputeThreadsHeld()
    {
        for (auto& gate : gates_)
            gate->open();
        EXPECT_TRUE(finished_.wait_for_value(count_, std::chrono::seconds(10)));
    }

    // Must be checked before relying on any order: with a thread still free, queued tasks could
    // start at once.
    bool held() const { return held_; }
    // Always opens the first gate, so a second call frees no further thread.
    void release_one() { gates_.front()->open(); }

private:
    int count_;
    std::vector<std::unique_ptr<Gate>> gates_;
    Counter started_;
    Counter finished_;
    bool held_ = false;
};

}  // namespace

// Pins how prefix and route are joined: exactly one slash between them, no trailing slash, and "/"
// when nothing is left. For example "/api/" with "/hello" gives "/api/hello", and "/api" with "/"
// gives "/api".
TEST(BluePrint, MountedPathTable)
{
    struct Case
    {
        const char* prefix;
        const char* route;  // registered in the mounted blueprint
        const char* path;   // listed in the target
    };
    const Case cases[] = {
        {"/api", "/hello", "/api/hello"},
        {"/api/", "/hello", "/api/hello"},
        {"/api", "hello", "/api/hello"},
        {"", "/hello", "/hello"},
        {"/api", "/", "/api"},
        {"", "/", "/"},
        {"/", "/", "/"},
        {"/", "/x", "/x"},
        {"/static", "/*", "/static/*"},
        {"/favicon.ico", "", "/favicon.ico"},
        {"/favicon.ico/", "", "/favicon.ico"},
        {"", "", "/"},
        {"/v1", "/user/{id}/", "/v1/user/{id}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("prefix '") + c.prefix + "' route '" + c.route + "'");
        BluePrint bp;
        bp.GET(c.route, [](const HttpReq*, HttpResp* resp) { resp->String("mounted"); });
        BluePrint target;
        target.add_blueprint(bp, c.prefix);
        EXPECT_EQ(listing(target), std::string("[MORVEL] GET\t") + c.path + "\n");

        int code = -1;
        Reply r = call(target, Verb::GET, c.path, &code);
        EXPECT_EQ(code, morvel::StatusOK);
        EXPECT_EQ(r.body, "mounted");
    }
}

TEST(BluePrint, MountingTakesEveryRouteAndOverwritesSilently)
{
    BluePrint bp;
    bp.GET("/a", 3, [](const HttpReq*, HttpResp* resp) { resp->String("a"); });
    bp.GET("/a/b", [](const HttpReq*, HttpResp* resp) { resp->String("from bp"); });
    bp.POST("/a/b", 4, [](const HttpReq*, HttpResp* resp) { resp->String("post"); });
    bp.set_cors(morvel::Cors().allow_any_origin());

    BluePrint target;
    target.GET("/p/a/b", [](const HttpReq*, HttpResp* resp) { resp->String("old"); });
    testing::internal::CaptureStderr();
    target.add_blueprint(bp, "/p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(listing(target), "[MORVEL] GET\t/p/a/b\n[MORVEL] POST\t/p/a/b\n[MORVEL] GET\t/p/a\n");

    EXPECT_EQ(call(target, Verb::GET, "/p/a/b").body, "from bp");
    EXPECT_EQ(call(target, Verb::POST, "/p/a/b").body, "post");
    // The route with routes below it is mounted too, with its queue and
    // the blueprint's policy.
    EXPECT_EQ(call(target, Verb::GET, "/p/a").body, "a");
    std::map<std::string, std::string> params;
    std::string match_path;
    const morvel::VerbHandler* a = target.router().find("/p/a", &params, &match_path);
    const morvel::VerbHandler* ab = target.router().find("/p/a/b", &params, &match_path);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(a->compute_queue_id, 3);
    EXPECT_EQ(ab->compute_queue_id, 4);
    EXPECT_NE(a->cors, nullptr);
    EXPECT_EQ(a->cors, ab->cors);
    EXPECT_EQ(a->allow, "GET, HEAD, OPTIONS");
    EXPECT_EQ(ab->allow, "GET, HEAD, POST, OPTIONS");
    // The source is unchanged.
    EXPECT_EQ(call(bp, Verb::GET, "/a/b").body, "from bp");
}

// A mounted blueprint's routes, nested ones among them, mounted again.
TEST(BluePrint, NestedBlueprintsMountEveryRoute)
{
    BluePrint todos;
    todos.GET("/", [](const HttpReq*, HttpResp* resp) { resp->String("list"); });
    todos.POST("/", [](const HttpReq*, HttpResp* resp) { resp->String("create"); });
    todos.GET("/{id}", [](const HttpReq* req, HttpResp* resp) { resp->String(req->param("id")); });
    todos.GET("/{id}/notes", [](const HttpReq*, HttpResp* resp) { resp->String("notes"); });
    BluePrint v1;
    v1.add_blueprint(todos, "/todos");
    BluePrint api;
    api.add_blueprint(v1, "/v1");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(api.router().all_routes(), (Pairs{{"GET", "v1/todos"},
                                                {"POST", "v1/todos"},
                                                {"GET", "v1/todos/{id}"},
                                                {"GET", "v1/todos/{id}/notes"}}));
    struct Case
    {
        Verb verb;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {Verb::GET, "/v1/todos", "list"},
        {Verb::POST, "/v1/todos/", "create"},
        {Verb::GET, "/v1/todos/7", "7"},
        {Verb::GET, "/v1/todos/7/notes", "notes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        int code = -1;
        EXPECT_EQ(call(api, c.verb, c.path, &code).body, c.body);
        EXPECT_EQ(code, morvel::StatusOK);
    }
}

TEST(BluePrint, MethodListRegistersEachText)
{
    BluePrint bp;
    testing::internal::CaptureStderr();
    // Four texts give three routes: "post" is read regardless of case, the unknown "FOO" becomes
    // ANY, and "get" repeats "GET", which causes the single "Duplicate Verb" line.
    bp.ROUTE(
        "/m", [](const HttpReq*, HttpResp*) {},
        std::vector<std::string>{"GET", "post", "FOO", "get"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Duplicate Verb\n");
    EXPECT_EQ(listing(bp), "[MORVEL] ANY\t/m\n[MORVEL] GET\t/m\n[MORVEL] POST\t/m\n");
}

TEST(BluePrint, WrapperKindsTable)
{
    struct Case
    {
        const char* name;
        std::function<void(BluePrint&, Journal*)> reg;
        bool on_processing_thread;  // the handler ran inside the router call
    };
    auto mark = [](Journal* j) {
        return [j](const HttpReq*, HttpResp* resp) {
            j->add("handler");
            resp->String("done");
        };
    };
    auto smark = [](Journal* j) {
        return [j](const HttpReq*, HttpResp* resp, SeriesWork* series) {
            j->add(series ? "handler" : "handler without series");
            resp->String("done");
        };
    };
    const Case cases[] = {
        {"GET Handler", [&](BluePrint& bp, Journal* j) { bp.GET("/x", mark(j)); }, true},
        {"GET id Handler", [&](BluePrint& bp, Journal* j) { bp.GET("/x", 2, mark(j)); }, false},
        {"ROUTE SeriesHandler",
         [&](BluePrint& bp, Journal* j) { bp.ROUTE("/x", smark(j), Verb::GET); }, true},
        {"GET SeriesHandler runs in morvel-1",
         [&](BluePrint& bp, Journal* j) { bp.GET("/x", morvel::SeriesHandler(smark(j))); }, false},
        {"PUT id SeriesHandler", [&](BluePrint& bp, Journal* j) { bp.PUT("/x", 5, smark(j)); },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Journal journal;
        BluePrint bp;
        c.reg(bp, &journal);
        Verb verb = std::string(c.name).rfind("PUT", 0) == 0 ? Verb::PUT : Verb::GET;

        std::vector<std::string> during_call;
        ProcRunner runner([&](HttpServerTask* task) {
            EXPECT_EQ(bp.router().call(verb, "/x", task), morvel::StatusOK);
            during_call = journal.events();
        });
        Reply r = runner.run(morvel_test::get("/x"));
        EXPECT_EQ(during_call.size(), c.on_processing_thread ? 1u : 0u);
        EXPECT_EQ(journal.events(), std::vector<std::string>{"handler"});
        // The reply is finalised after the handler, wherever it ran.
        EXPECT_EQ(r.body, "done");
    }
}

// Aspect A returns false, yet B.before and the handler still run. The after() calls come in
// registration order too, A then B, not reversed.
TEST(BluePrint, AspectsAroundHandlerInOrder)
{
    Journal journal;
    ScopedAspects aspects(
        {new RecordingAspect("A", &journal, false), new RecordingAspect("B", &journal, true)});

    // The negative value only selects the overload without an id below and is never passed on; 3
    // covers the same sequence for a handler on a compute queue.
    for (int id : {-2, 3})
    {
        SCOPED_TRACE(id);
        BluePrint bp;
        auto handler = [&journal](const HttpReq*, HttpResp* resp) {
            journal.add("handler");
            resp->String("abc");
        };
        if (id < 0)
            bp.GET("/x", handler);
        else
            bp.GET("/x", id, handler);
        call(bp, Verb::GET, "/x");
        EXPECT_EQ(journal.events(), (std::vector<std::string>{"A.before", "B.before", "handler",
                                                              "A.after 3", "B.after 3"}));
        journal.clear();
    }
}

// An unknown path and a known path with an unregistered verb give different codes, and neither
// reaches the aspects.
TEST(BluePrint, NoAspectsForRoutingFailures)
{
    Journal journal;
    ScopedAspects aspects({new RecordingAspect("A", &journal, true)});
    BluePrint bp;
    bp.GET("/x", [](const HttpReq*, HttpResp*) {});
    int code = 0;
    call(bp, Verb::GET, "/y", &code);
    EXPECT_EQ(code, morvel::StatusRouteNotFound);
    call(bp, Verb::POST, "/x", &code);
    EXPECT_EQ(code, morvel::StatusRouteVerbNotImplment);
    EXPECT_TRUE(journal.events().empty());
}

TEST(BluePrint, HandlerRunsInComputeQueueNamedMorvelAndId)
{
    struct Case
    {
        const char* name;
        std::function<void(BluePrint&, Journal*)> reg;  // registers GET /x
        const char* queue;
    };
    auto mark = [](Journal* j) {
        return [j](const HttpReq*, HttpResp* resp) {
            j->add("handler");
            resp->String("done");
        };
    };
    auto smark = [](Journal* j) {
        return [j](const HttpReq*, HttpResp* resp, SeriesWork*) {
            j->add("handler");
            resp->String("done");
        };
    };
    const Case cases[] = {
        {"GET id 2 Handler", [&](BluePrint& bp, Journal* j) { bp.GET("/x", 2, mark(j)); },
         "morvel2"},
        // The method members with a SeriesHandler and no id use id -1.
        {"GET SeriesHandler without id",
         [&](BluePrint& bp, Journal* j) { bp.GET("/x", morvel::SeriesHandler(smark(j))); },
         "morvel-1"},
        {"ROUTE id -7 SeriesHandler",
         [&](BluePrint& bp, Journal* j) { bp.ROUTE("/x", -7, smark(j), Verb::GET); }, "morvel-7"},
        {"ROUTE id 12 Handler with method list",
         [&](BluePrint& bp, Journal* j) {
             bp.ROUTE("/x", 12, mark(j), std::vector<std::string>{"GET"});
         },
         "morvel12"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Journal journal;
        BluePrint bp;
        c.reg(bp, &journal);
        // The control: a handler of another queue.
        bp.GET("/other", 40, [&journal](const HttpReq*, HttpResp* resp) {
            journal.add("other queue");
            resp->String("done");
        });
        ProcRunner runner([&](HttpServerTask* task) {
            std::string path = task->get_req()->get_request_uri();
            EXPECT_EQ(bp.router().call(Verb::GET, path, task), morvel::StatusOK);
        });

        Reply handler_reply, other_reply;
        {
            ComputeThreadsHeld threads;
            ASSERT_TRUE(threads.held());
            // Two tasks queued in the expected queue ahead of the handler.
            for (const char* name : {"first", "second"})
            {
                std::string event = name;
                WFTaskFactory::create_go_task(WFGlobal::get_exec_queue(c.queue),
                                              WFGlobal::get_compute_executor(),
                                              [&journal, event] { journal.add(event); })
                    ->start();
            }
            morvel_test::PendingTask handler = runner.start("/x");
            morvel_test::PendingTask other = runner.start("/other");
            EXPECT_TRUE(journal.events().empty());

            threads.release_one();
            handler_reply = handler.wait();
            other_reply = other.wait();
        }
        // One thread serves the queues in turn: the expected queue gives its
        // first task, the other queue its handler, then the expected queue
        // the rest in order. The handler waited for both tasks queued ahead
        // of it in its queue; the other queue's handler did not.
        EXPECT_EQ(journal.events(),
                  (std::vector<std::string>{"first", "other queue", "second", "handler"}));
        EXPECT_EQ(handler_reply.body, "done");
        EXPECT_EQ(other_reply.body, "done");
    }
}
