// Which thread runs what, and who owns what: event-loop handlers, a
// compute-queue handler, a go task on the request's series, and a
// completion callback that runs after the reply has been written.
//
//   curl 'http://127.0.0.1:8080/sum?n=1000000'   -> 499999500000 (on a compute thread)
//   curl http://127.0.0.1:8080/steps             -> loop, compute, loop
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>
#include <workflow/WFGlobal.h>
#include <workflow/WFTaskFactory.h>
#include <workflow/Workflow.h>

using morvel::HttpReq;
using morvel::HttpResp;

// "morvel-loop", "morvel-compute", ...: the engine names its threads.
static std::string thread_name()
{
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;

    // Thread counts are read when the engine starts: set them first.
    // <= 0 means the number of CPUs the process may run on.
    WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.poller_threads = 2;   // event loops
    settings.compute_threads = 2;  // go tasks and compute-queue handlers
    WORKFLOW_library_init(&settings);

    morvel::HttpServer server;

    // With a queue id the handler runs on a compute thread (queue "morvel1"),
    // so it may take CPU time without stalling the loop's other connections.
    server.GET("/sum", 1, [](const HttpReq* req, HttpResp* resp) {
        long n = atol(req->query("n").c_str());
        long long sum = 0;
        for (long i = 0; i < n && i < 100000000; ++i)
            sum += i;
        resp->String(std::to_string(sum) + "\n");
    });

    // A SeriesHandler gets the request's series; ROUTE keeps it on the loop
    // (GET(route, SeriesHandler) would put it on compute queue "morvel-1").
    server.ROUTE(
        "/steps",
        [](const HttpReq*, HttpResp* resp, SeriesWork* series) {
            resp->String(thread_name() + "\n");
            // The series owns the task and deletes it after its callback;
            // resp stays valid until the request's completion callbacks.
            WFGoTask* task = WFTaskFactory::create_go_task(
                "docs", [resp] { resp->String(thread_name() + "\n"); });
            series->push_back(task);
            resp->Timer(0, [resp] { resp->String(thread_name() + "\n"); });
            // After the reply has been written: nothing sent from here on.
            morvel::task_of(resp)->add_callback([](morvel::HttpTask* t) {
                // No status when the client left before the reply.
                const char* status = t->get_resp()->get_status_code();
                fprintf(stderr, "replied %s\n", status ? status : "nothing");
            });
        },
        morvel::Verb::GET);

    if (server.start(port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    server.stop();  // from the main thread: never from an engine thread
    return 0;
}
