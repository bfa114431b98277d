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

#include "BareGreeting.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFHttpServer.h"

int main(int argc, char *argv[])
{
    if (argc < 2) {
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // engine threads inherit it

    WFHttpServer server(bench::greet);
    if (server.start(AF_INET, "127.0.0.1", port) < 0) {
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
