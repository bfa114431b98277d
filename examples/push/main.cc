// Push streams, server-sent style: /events keeps the connection open and
// writes one chunk of chunked coding each time its condition is
// signalled; /say?msg=... signals every open stream at once. Nothing is
// polled: a stream waits on an engine conditional between chunks, and a
// client that goes away ends its stream there and then.
//
//   curl -N http://127.0.0.1:8888/events          (keeps printing)
//   curl 'http://127.0.0.1:8888/say?msg=hello'    -> "sent to 1 stream(s)"
#include <memory>
#include <mutex>
#include <string>

#include "../ServeUntilInput.h"
#include <workflow/WFTaskFactory.h>

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// The last message said; each stream's cycle reads it under the lock, as
// cycles of different streams run on different threads.
std::mutex message_mutex;
std::string message;

}  // namespace

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.GET("/events", [](const HttpReq*, HttpResp* resp) {
        resp->add_header("Content-Type", "text/event-stream");
        resp->add_header("Cache-Control", "no-cache");
        resp->Push(
            "events",
            [](std::string& data) {
                std::lock_guard<std::mutex> lock(message_mutex);
                data = "data: " + message + "\n\n";
            },
            [] { fprintf(stderr, "a listener left\n"); });
    });

    server.GET("/say", [](const HttpReq* req, HttpResp* resp) {
        {
            std::lock_guard<std::mutex> lock(message_mutex);
            message = req->query("msg");
        }
        int n = WFTaskFactory::signal_by_name("events");
        resp->String("sent to " + std::to_string(n) + " stream(s)\n");
    });

    return serve_until_input(server, argc, argv);
}
