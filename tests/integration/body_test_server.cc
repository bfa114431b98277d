// The application the end-to-end tests of request bodies talk to. Usage:
// body_test_server SPILL_DIR SAVE_DIR. Two servers on 127.0.0.1, each at a
// port of the system's choice ("port N" on standard error, in this order,
// PORT and PORT2 below); a character or the end of standard input stops
// them.
//
// PORT: bodies over 1000 bytes spill to SPILL_DIR; server body limit 10000.
//   POST /echo        the body (body()); X-Spilled: 1 when it went to a
//                     file, X-Size: its size as received
//   POST /file        the body read back through body_file()
//   POST /view        the body through read_body(), piece by piece
//   POST /save?name=N Save(SAVE_DIR/N, req): "saved"
//   POST /route       as /echo, route limit 2000
//   POST /bp/limited  as /echo, from a blueprint with limit 3000
//   POST /bp/own      as /echo, route limit 5000 in that blueprint
//   POST /coded       as /echo, route limit 100000 (decoded size)
//   POST /stream      streamed: every piece held and resumed 1 ms later
//                     from a timer; answers "<bytes> <fnv1a-64 hex> <holds>";
//                     route limit 1 MiB
//   POST /stream/slow streamed: the first piece held for 300 ms
//   POST /stream/limited  as /stream, route limit 2000
//   POST /parts       a line per part (form_parts()): "name filename is_file
//                     in_file size fnv1a-64-hex", the header names after
//   POST /form        a line per form() entry: "name filename size"
//   POST /stream/throws  streamed: the handler throws (500)
//   POST /big/save?name=N  as /save, route limit 64 MiB
//   POST /big/size    the size of body(), route limit 64 MiB
//   GET  /stats       "<stream aborts> <late resumes>"
// PORT2: memory limit 100, spill limit 1000, request_size_limit 1 MiB.
//   POST /echo        as PORT's

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "ServeUntilInput.h"
#include "core/BluePrint.h"
#include "core/HttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel::BodyHold;
using morvel::BodyStream;
using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

std::atomic<int> g_aborts{0};
std::atomic<int> g_late_resumes{0};

void echo(const HttpReq* req, HttpResp* resp)
{
    HttpReq::BodyFile file = req->body_file();
    resp->headers["X-Spilled"] = file.fd >= 0 ? "1" : "0";
    resp->headers["X-Size"] = std::to_string(file.size);
    resp->String(req->body());
}

// What one streamed request has seen so far; shared with the timers that
// resume its holds.
struct StreamState
{
    uint64_t bytes = 0;
    uint64_t hash = 14695981039346656037ULL;
    int holds = 0;
};

uint64_t fnv1a(const morvel::StringPiece& data, uint64_t hash = 14695981039346656037ULL)
{
    for (size_t i = 0; i < data.size(); ++i)
    {
        hash ^= static_cast<unsigned char>(data.data()[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void add(StreamState* state, const morvel::StringPiece& piece)
{
    state->hash = fnv1a(piece, state->hash);
    state->bytes += piece.size();
}

// Resumes hold after delay microseconds, from a timer of its own.
void resume_later(std::shared_ptr<BodyHold> hold, unsigned int delay)
{
    WFTaskFactory::create_timer_task(delay, [hold](WFTimerTask*) { hold->resume(); })->start();
}

// Streams a body: the piece is counted when it arrives (hold_all: each one
// through its hold's copy, resumed 1 ms later).
void stream_route(const HttpReq*, HttpResp*, BodyStream* stream, bool hold_all)
{
    auto state = std::make_shared<StreamState>();
    stream->on_piece([stream, state, hold_all](const morvel::StringPiece& piece) {
        if (!hold_all)
        {
            add(state.get(), piece);
            return 0;
        }
        std::shared_ptr<BodyHold> hold = stream->hold();
        add(state.get(), hold->piece());
        state->holds++;
        resume_later(hold, 1000);
        return 0;
    });
    stream->on_end([state](const HttpReq*, HttpResp* resp) {
        char text[64];
        snprintf(text, sizeof text, "%" PRIu64 " %016" PRIx64 " %d", state->bytes, state->hash,
                 state->holds);
        resp->String(text);
    });
    stream->on_abort([](int) { g_aborts++; });
}

void main_routes(morvel::HttpServer& server, const std::string& spill_dir,
                 const std::string& save_dir)
{
    server.body_memory_limit(1000).spill_dir(spill_dir).body_limit(10000);
    server.POST("/echo", echo);
    server.POST("/file", [](const HttpReq* req, HttpResp* resp) {
        HttpReq::BodyFile file = req->body_file();
        std::string out(file.size, '\0');
        if (file.fd < 0 ||
            pread(file.fd, &out[0], out.size(), 0) != static_cast<ssize_t>(out.size()))
        {
            resp->set_status(500);
            return;
        }
        resp->String(std::move(out));
    });
    server.POST("/view", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        int pieces = 0;
        req->read_body([&out, &pieces](const morvel::StringPiece& piece) {
            out.append(piece.data(), piece.size());
            pieces++;
            return 0;
        });
        resp->headers["X-Pieces"] = std::to_string(pieces);
        resp->String(std::move(out));
    });
    server.POST("/save", [save_dir](const HttpReq* req, HttpResp* resp) {
        resp->Save(save_dir + "/" + req->query("name"), req, "saved");
    });
    server.POST("/big/save", [save_dir](const HttpReq* req, HttpResp* resp) {
        resp->Save(save_dir + "/" + req->query("name"), req, "saved");
    });
    server.POST("/big/size", [](const HttpReq* req, HttpResp* resp) {
        resp->String(std::to_string(req->body().size()));
    });
    server.set_body_limit("/big/save", 64 << 20);
    server.set_body_limit("/big/size", 64 << 20);
    server.POST("/route", echo);
    server.set_body_limit("/route", 2000);
    server.POST("/coded", echo);
    server.set_body_limit("/coded", 100000);

    morvel::BluePrint bp;
    bp.set_body_limit(3000);
    bp.POST("/limited", echo);
    bp.POST("/own", echo);
    bp.set_body_limit("/own", 5000);
    server.register_blueprint(bp, "/bp");

    server.ROUTE_STREAM(
        "/stream",
        [](const HttpReq* req, HttpResp* resp, BodyStream* stream) {
            stream_route(req, resp, stream, true);
        },
        morvel::Verb::POST);
    server.set_body_limit("/stream", 1 << 20);
    server.ROUTE_STREAM(
        "/stream/limited",
        [](const HttpReq* req, HttpResp* resp, BodyStream* stream) {
            stream_route(req, resp, stream, false);
        },
        morvel::Verb::POST);
    server.set_body_limit("/stream/limited", 2000);
    server.ROUTE_STREAM(
        "/stream/slow",
        [](const HttpReq* req, HttpResp* resp, BodyStream* stream) {
            stream_route(req, resp, stream, false);
            stream->on_piece([stream](const morvel::StringPiece&) {
                std::shared_ptr<BodyHold> hold = stream->hold();
                WFTaskFactory::create_timer_task(300 * 1000, [hold](WFTimerTask*) {
                    g_late_resumes++;
                    hold->resume();
                })->start();
                return 0;
            });
        },
        morvel::Verb::POST);
    server.ROUTE_STREAM(
        "/stream/throws",
        [](const HttpReq*, HttpResp*, BodyStream* stream) {
            stream->on_end([](const HttpReq*, HttpResp* resp) { resp->String("not reached"); });
            throw std::runtime_error("no stream today");
        },
        morvel::Verb::POST);
    server.POST("/parts", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const morvel::FormPart& part : req->form_parts())
        {
            std::string content;
            part.content(&content);
            char line[64];
            snprintf(line, sizeof line, " %d %d %" PRIu64 " %016" PRIx64, part.is_file ? 1 : 0,
                     part.fd >= 0 ? 1 : 0, part.size, fnv1a(content));
            out += part.name + " " + part.filename + line;
            for (const auto& header : part.headers)
                out += " " + header.first;
            out += "\n";
        }
        resp->String(std::move(out));
    });
    server.POST("/form", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& kv : req->form())
            out += kv.first + " " + kv.second.first + " " +
                   std::to_string(kv.second.second.size()) + "\n";
        resp->String(std::move(out));
    });
    server.GET("/stats", [](const HttpReq*, HttpResp* resp) {
        resp->String(std::to_string(g_aborts.load()) + " " + std::to_string(g_late_resumes.load()));
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: body_test_server SPILL_DIR SAVE_DIR\n");
        return 2;
    }
    morvel::HttpServer server;
    main_routes(server, argv[1], argv[2]);
    morvel::HttpServer second;
    second.body_memory_limit(100).spill_dir(argv[1]).spill_limit(1000);
    second.request_size_limit(1 << 20);
    second.POST("/echo", echo);
    return serve_until_input({&server, &second});
}
