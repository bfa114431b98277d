// The application the end-to-end tests of streamed replies and server-sent
// events talk to. Usage: stream_test_server. Serves on 127.0.0.1 at a port
// of the system's choice ("port N" on standard error); a character or the
// end of standard input stops it.
//
// Routes:
//   GET /csv?rows=N     N lines "row I,<I*I>\n" (I from 0), written from
//                       the handler and then from the drained callback;
//                       Content-Type text/csv, a header X-Stream: csv and
//                       a cookie set before the stream opens; with
//                       &length=L a stream of that length
//                       (HttpResp::SizedStream) in place of a chunked one.
//   GET /big?mb=M       M MiB of a pattern (byte I is 'a' + (I / 1000) % 26),
//                       written in 64 KiB pieces by a thread of its own
//                       that waits for the drained callback when a write
//                       comes back short, and stops when told the client
//                       has gone.
//   GET /stats          "active A gone G done D maxq Q cap C": producers of
//                       /big running, told gone, finished; the most bytes
//                       any stream held queued; the streams' capacity.
//   GET /sse[?hb=MS]    An event stream (retry 1500, heartbeat MS, 0 for
//                       none): the events of the framing table first, at
//                       once, then those past the request's Last-Event-ID
//                       of the backlog ("b1".."b3"), then each /publish.
//   GET /publish?data=D The event D (event "pub", each '|' a line feed) to
//                       every open /sse; answers how many took it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

constexpr size_t kCapacity = 256 * 1024;

std::atomic<int> active{0};
std::atomic<int> gone_told{0};
std::atomic<int> finished{0};
std::atomic<size_t> max_queued{0};

void note_queued(const morvel::HttpStream& stream)
{
    size_t q = stream->queued();
    size_t seen = max_queued.load();
    while (q > seen && !max_queued.compare_exchange_weak(seen, q))
        ;
}

// The rows of /csv from row on, as many as the stream takes whole.
struct CsvRows
{
    morvel::HttpStream stream;
    long rows;
    long row = 0;
    std::string rest;  // the part of a row the stream took in part
    std::mutex mutex;

    void pump()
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
                rest = "row " + std::to_string(row) + "," + std::to_string(row * row) + "\n";
                row++;
            }
            ssize_t n = stream->write(rest);
            if (n < 0)
                return;
            note_queued(stream);
            rest.erase(0, static_cast<size_t>(n));
            if (!rest.empty())
                return;
        }
    }
};

// The producer thread of /big.
struct BigProducer
{
    morvel::HttpStream stream;
    size_t total;
    std::mutex mutex;
    std::condition_variable cv;
    bool drained = false;
    bool gone = false;

    void run()
    {
        std::string piece(64 * 1024, '\0');
        size_t pos = 0;
        while (pos < total)
        {
            size_t size = std::min(piece.size(), total - pos);
            for (size_t i = 0; i < size; i++)
                piece[i] = static_cast<char>('a' + ((pos + i) / 1000) % 26);
            size_t off = 0;
            while (off < size)
            {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    drained = false;
                }
                ssize_t n = stream->write(piece.data() + off, size - off);
                if (n < 0)
                {
                    active--;
                    return;
                }
                note_queued(stream);
                off += static_cast<size_t>(n);
                if (off < size)
                {
                    // 30 s at most for the reader to make room.
                    std::unique_lock<std::mutex> lock(mutex);
                    if (!cv.wait_for(lock, std::chrono::seconds(30),
                                     [this] { return drained || gone; }) ||
                        gone)
                    {
                        lock.unlock();
                        stream->abort();
                        active--;
                        return;
                    }
                }
            }
            pos += size;
        }
        stream->end();
        finished++;
        active--;
    }
};

// The open event streams, for /publish.
std::mutex subscribers_mutex;
std::vector<std::weak_ptr<morvel::SseWriter>> subscribers;

const morvel::SseEvent kTable[] = {
    {"plain", "", "", -1},
    {"line one\nline two", "multi", "", -1},
    {"cr\rcrlf\r\nlf\nend", "", "7", -1},
    {"", "empty", "", -1},
    {"trailing\n", "", "", 2500},
    {"x", "name\nbroken", "id\rcut", -1},
};

void routes(morvel::HttpServer& server)
{
    server.GET("/csv", [](const HttpReq* req, HttpResp* resp) {
        resp->add_header("Content-Type", "text/csv");
        resp->add_header("X-Stream", "csv");
        resp->add_header("Content-Length", "12");
        resp->add_cookie(morvel::HttpCookie().set_key("k").set_value("v"));
        auto rows = std::make_shared<CsvRows>();
        const std::string& length = req->query("length");
        rows->stream = length.empty()
                           ? resp->Stream(kCapacity)
                           : resp->SizedStream(strtoull(length.c_str(), nullptr, 10), kCapacity);
        rows->rows = atol(req->query("rows").c_str());
        // Held by the callback until the stream ends or goes.
        rows->stream->on_drained([rows] { rows->pump(); });
        rows->pump();
    });

    server.GET("/big", [](const HttpReq* req, HttpResp* resp) {
        auto producer = std::make_shared<BigProducer>();
        producer->stream = resp->Stream(kCapacity);
        producer->total = static_cast<size_t>(atol(req->query("mb").c_str())) << 20;
        std::weak_ptr<BigProducer> weak = producer;
        producer->stream->on_drained([weak] {
            if (auto p = weak.lock())
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->drained = true;
                p->cv.notify_one();
            }
        });
        producer->stream->on_gone([weak] {
            gone_told++;
            if (auto p = weak.lock())
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->gone = true;
                p->cv.notify_one();
            }
        });
        active++;
        std::thread([producer] { producer->run(); }).detach();
    });

    server.GET("/stats", [](const HttpReq*, HttpResp* resp) {
        resp->String("active " + std::to_string(active.load()) + " gone " +
                     std::to_string(gone_told.load()) + " done " + std::to_string(finished.load()) +
                     " maxq " + std::to_string(max_queued.load()) + " cap " +
                     std::to_string(kCapacity));
    });

    server.GET("/sse", [](const HttpReq* req, HttpResp* resp) {
        morvel::SseOptions options;
        options.retry_ms = 1500;
        options.heartbeat_ms = req->has_query("hb") ? atoi(req->query("hb").c_str()) : 0;
        morvel::SseStream sse = resp->EventStream(options);
        for (const morvel::SseEvent& event : kTable)
            sse->send(event);
        // The backlog past the client's last event.
        int last = 0;
        if (req->has_header("Last-Event-ID"))
            last = atoi(req->header("Last-Event-ID").c_str() + 1);
        for (int i = last + 1; i <= 3; i++)
            sse->send(
                morvel::SseEvent{"backlog " + std::to_string(i), "", "b" + std::to_string(i), -1});
        std::lock_guard<std::mutex> lock(subscribers_mutex);
        subscribers.push_back(sse);
        // Held by the subscriber list until the client leaves.
        sse->on_gone([sse] {});
    });

    server.GET("/publish", [](const HttpReq* req, HttpResp* resp) {
        int sent = 0;
        std::lock_guard<std::mutex> lock(subscribers_mutex);
        for (auto it = subscribers.begin(); it != subscribers.end();)
        {
            morvel::SseStream sse = it->lock();
            if (!sse || sse->gone())
            {
                it = subscribers.erase(it);
                continue;
            }
            std::string data = req->query("data");
            std::replace(data.begin(), data.end(), '|', '\n');
            if (sse->send(morvel::SseEvent{data, "pub", "", -1}))
                sent++;
            ++it;
        }
        resp->String(std::to_string(sent));
    });
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1)
    {
        fprintf(stderr, "usage: stream_test_server\n");
        return 2;
    }
    morvel::HttpServer server;
    routes(server);
    return serve_until_input({&server});
}
