// A bare engine HTTP server for load tests: GET /?name=Ann answers
// "Hello Ann !" (text/plain), any other request "Hello undefined !".
//
//   http_server_bench PORT [LOOPS]
//
// LOOPS sets the engine's event loops (default: the CPUs of the affinity
// mask, so `taskset -c 0-3` gives 4). Prints "listening PORT" once ready and
// runs until SIGINT or SIGTERM, then stops the server.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "workflow/WFGlobal.h"
#include "workflow/WFHttpServer.h"

namespace
{

// The Date header text, rebuilt at most once a second per thread.
const char *http_date()
{
    static thread_local time_t last = 0;
    static thread_local char text[64];
    time_t now = time(nullptr);
    if (now != last)
    {
        struct tm tm;
        gmtime_r(&now, &tm);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    return text;
}

void greet(WFHttpTask *task)
{
    const char *uri = task->get_req()->get_request_uri();
    const char *name = uri ? strstr(uri, "name=") : nullptr;
    std::string body = "Hello ";
    if (name)
    {
        name += 5;
        body.append(name, strcspn(name, "&#"));
    }
    else
        body += "undefined";
    body += " !";

    protocol::HttpResponse *resp = task->get_resp();
    resp->add_header_pair("Content-Type", "text/plain");
    resp->add_header_pair("Date", http_date());
    resp->append_output_body(body);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: %s PORT [LOOPS]\n", argv[0]);
        return 2;
    }
    unsigned short port = (unsigned short)atoi(argv[1]);

    struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    if (argc > 2)
        settings.poller_threads = atoi(argv[2]);
    WORKFLOW_library_init(&settings);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);     // engine threads inherit it

    WFHttpServer server(greet);
    if (server.start(AF_INET, "127.0.0.1", port) < 0)
    {
        perror("start");
        return 1;
    }
    printf("listening %u\n", (unsigned)port);
    fflush(stdout);

    int sig;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
