// A framework server of push streams for bench/push_streams.sh: GET /events
// opens a stream (HttpResp::Push on the condition "tick") whose chunks are
// "data: N\n\n"; a thread of its own signals "tick" every INTERVAL_MS
// milliseconds, which releases every open stream at once; GET /stats
// answers "streams S chunks C": the streams open and the chunks written.
//
//   push_server PORT INTERVAL_MS
//
// Prints "listening PORT" once ready and serves until a character (or the
// end of input) arrives on standard input.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ServeOnLoopback.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

static std::atomic<long> chunks{0};
static std::atomic<long> open_streams{0};

int main(int argc, char *argv[])
{
    if (argc != 3 || atoi(argv[1]) <= 0 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: %s PORT INTERVAL_MS\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int interval = atoi(argv[2]);

    morvel::HttpServer server;
    // Room for every stream; beyond max_connections new ones are refused
    // (streams never idle, so none is evicted).
    server.max_connections(100000);
    server.GET("/events", [](const morvel::HttpReq *, morvel::HttpResp *resp) {
        open_streams++;
        auto *task = morvel::task_of(resp);
        task->add_callback([](morvel::HttpTask *) { open_streams--; });
        resp->Push(
            "tick",
            [](std::string& data) {
                long n = ++chunks;
                data = "data: " + std::to_string(n) + "\n\n";
            },
            [] {});
    });
    server.GET("/stats", [](const morvel::HttpReq *, morvel::HttpResp *resp) {
        resp->String("streams " + std::to_string(open_streams.load()) + " chunks " +
                     std::to_string(chunks.load()) + "\n");
    });

    std::atomic<bool> running{true};
    std::thread ticker([&] {
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            WFTaskFactory::signal_by_name("tick");
        }
    });

    int status = serve_on_loopback(server, port);
    running = false;
    ticker.join();
    return status;
}
