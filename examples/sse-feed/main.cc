// A server-sent event feed and a streamed CSV export, both written piece
// by piece as the client takes them (HttpResp::EventStream, HttpResp::Stream).
//
// /feed is an event stream: a client that reconnects with Last-Event-ID
// first gets the events it missed (of the last 100), at once; then each
// message /post?msg=... publishes, and a heartbeat comment every 15 s.
// /export?rows=N is a CSV file of N rows generated as the client reads it:
// never more than the stream's queue (256 KiB) is held, however slow the
// client.
//
//   curl -N http://127.0.0.1:8888/feed              (keeps printing)
//   curl 'http://127.0.0.1:8888/post?msg=hello'     -> "sent to 1 client(s)"
//   curl http://127.0.0.1:8888/export?rows=1000000 > rows.csv
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// The feed: the open streams and the last events, under one lock, as
// handlers of different connections run on different threads.
struct Feed
{
    std::mutex mutex;
    std::vector<std::weak_ptr<morvel::SseWriter>> clients;
    std::deque<morvel::SseEvent> recent;
    long next_id = 1;
};

Feed feed;

// Rows "I,I*I" of a CSV file from row on, written as far as the stream
// takes them; the drained callback calls it again.
struct Export
{
    morvel::HttpStream stream;
    long rows = 0;
    long row = 0;
    std::string rest;
    std::mutex mutex;

    void write_more()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (;;)
        {
            if (rest.empty())
            {
                if (row == rows)
                {
                    stream->end();
                    return;
                }
                rest = std::to_string(row) + "," + std::to_string(row * row) + "\n";
                row++;
            }
            ssize_t n = stream->write(rest);
            if (n < 0)
                return;  // the client has gone
            rest.erase(0, static_cast<size_t>(n));
            if (!rest.empty())
                return;  // the queue is full: the drained callback goes on
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.GET("/feed", [](const HttpReq* req, HttpResp* resp) {
        morvel::SseStream sse = resp->EventStream();
        long last = atol(req->header("Last-Event-ID").c_str());
        std::lock_guard<std::mutex> lock(feed.mutex);
        for (const morvel::SseEvent& event : feed.recent)
        {
            if (atol(event.id.c_str()) > last)
                sse->send(event);
        }
        feed.clients.push_back(sse);
        // Kept by its own callback until the client leaves.
        sse->on_gone([sse] {});
    });

    server.GET("/post", [](const HttpReq* req, HttpResp* resp) {
        std::lock_guard<std::mutex> lock(feed.mutex);
        morvel::SseEvent event{req->query("msg"), "message", std::to_string(feed.next_id++), -1};
        feed.recent.push_back(event);
        if (feed.recent.size() > 100)
            feed.recent.pop_front();
        int sent = 0;
        for (auto it = feed.clients.begin(); it != feed.clients.end();)
        {
            morvel::SseStream sse = it->lock();
            if (!sse || sse->gone())
            {
                it = feed.clients.erase(it);
                continue;
            }
            // A client too slow to take it misses it (and can catch up by
            // reconnecting with its Last-Event-ID).
            if (sse->send(event))
                sent++;
            ++it;
        }
        resp->String("sent to " + std::to_string(sent) + " client(s)\n");
    });

    server.GET("/export", [](const HttpReq* req, HttpResp* resp) {
        resp->add_header("Content-Type", "text/csv");
        auto job = std::make_shared<Export>();
        job->rows = atol(req->query("rows").c_str());
        job->stream = resp->Stream();
        job->stream->on_drained([job] { job->write_more(); });
        job->write_more();
    });

    return serve_until_input(server, argc, argv);
}
