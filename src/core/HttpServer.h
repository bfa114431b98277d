#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Noncopyable.h"
#include "core/BluePrint.h"
#include "core/HttpMsg.h"
#include "core/HttpMysql.h"
#include "core/HttpRedis.h"
#include "core/HttpServerTask.h"
#include "workflow/WFServer.h"

namespace morvel
{

class Compression;
class Cors;

namespace detail
{
class SpillBudget;
}  // namespace detail

// The object an application creates: an engine server over HttpReq and
// HttpResp that holds the routes (a BluePrint), turns each received request
// into a call of its route's handler (handle_request), and optionally logs
// every processed request after its reply (track).
//
// Everything is registered before start(): routes, aspects, the default
// route, track and the parameters are read without locks while serving.
// stop() from the application's own thread blocks until running requests
// have been answered; from a handler (any engine thread) it begins the stop
// and returns, and the application's thread waits for the end with
// wait_finish() (WFServerBase). A stopped server may start again.
class HttpServer : public WFServer<HttpReq, HttpResp>, public Noncopyable
{
public:
    using TrackFunc = std::function<void(HttpTask*)>;

    HttpServer();
    // Stops the server first (as stop()), so that no request is processed
    // while the routes and the access log are being destroyed; for a server
    // that never started or was stopped already this returns at once. On an
    // engine thread, where that cannot wait, a server whose run has not
    // ended ends the process with a message (stop_for_destruction).
    virtual ~HttpServer();

    // ---- routes (forwarded to the blueprint) --------------------------------

    void ROUTE(const std::string& route, const Handler& handler, Verb verb)
    {
        blue_print_.ROUTE(route, handler, verb);
    }
    void ROUTE(const std::string& route, int compute_queue_id, const Handler& handler, Verb verb)
    {
        blue_print_.ROUTE(route, compute_queue_id, handler, verb);
    }
    void ROUTE(const std::string& route, const SeriesHandler& handler, Verb verb)
    {
        blue_print_.ROUTE(route, handler, verb);
    }
    void ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
               Verb verb)
    {
        blue_print_.ROUTE(route, compute_queue_id, handler, verb);
    }
    void ROUTE(const std::string& route, const Handler& handler,
               const std::vector<std::string>& methods)
    {
        blue_print_.ROUTE(route, handler, methods);
    }
    void ROUTE(const std::string& route, int compute_queue_id, const Handler& handler,
               const std::vector<std::string>& methods)
    {
        blue_print_.ROUTE(route, compute_queue_id, handler, methods);
    }
    void ROUTE(const std::string& route, const SeriesHandler& handler,
               const std::vector<std::string>& methods)
    {
        blue_print_.ROUTE(route, handler, methods);
    }
    void ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
               const std::vector<std::string>& methods)
    {
        blue_print_.ROUTE(route, compute_queue_id, handler, methods);
    }

#define MORVEL_SERVER_METHOD(NAME)                                                                 \
    void NAME(const std::string& route, const Handler& handler)                                    \
    {                                                                                              \
        blue_print_.NAME(route, handler);                                                          \
    }                                                                                              \
    void NAME(const std::string& route, int compute_queue_id, const Handler& handler)              \
    {                                                                                              \
        blue_print_.NAME(route, compute_queue_id, handler);                                        \
    }                                                                                              \
    void NAME(const std::string& route, const SeriesHandler& handler)                              \
    {                                                                                              \
        blue_print_.NAME(route, handler);                                                          \
    }                                                                                              \
    void NAME(const std::string& route, int compute_queue_id, const SeriesHandler& handler)        \
    {                                                                                              \
        blue_print_.NAME(route, compute_queue_id, handler);                                        \
    }

    MORVEL_SERVER_METHOD(GET)
    MORVEL_SERVER_METHOD(POST)
    MORVEL_SERVER_METHOD(DELETE)
    MORVEL_SERVER_METHOD(PATCH)
    MORVEL_SERVER_METHOD(PUT)
    MORVEL_SERVER_METHOD(HEAD)

#undef MORVEL_SERVER_METHOD

    // A route whose body is streamed (BluePrint::ROUTE_STREAM).
    void ROUTE_STREAM(const std::string& route, const StreamHandler& handler, Verb verb)
    {
        blue_print_.ROUTE_STREAM(route, handler, verb);
    }
    // A route's own body limit (BluePrint::set_body_limit).
    void set_body_limit(const std::string& route, size_t limit)
    {
        blue_print_.set_body_limit(route, limit);
    }

    // Mounts bp's routes under url_prefix (BluePrint::add_blueprint).
    void register_blueprint(const BluePrint& bp, const std::string& url_prefix);

    // Publishes root, a directory tree or one regular file, read-only for
    // GET under relative_path (a directory as relative_path + "/*"). The
    // root is checked now: when it is neither, a message goes to standard
    // error and nothing is registered.
    void Static(const char* relative_path, const char* root);

    // The server's CORS policy (a copy; a later call replaces it). It covers
    // every route but those mounted from a blueprint with a policy of its
    // own (BluePrint::set_cors), and the replies to paths no route takes
    // (404, the default route's). A server without any policy spends one
    // test per request on CORS.
    void set_cors(const Cors& cors);
    // The server's compression policy (a copy; a later call replaces it),
    // covering the routes and replies as set_cors's does. Without any
    // policy nothing is compressed but what set_compress asks for.
    void set_compression(const Compression& compression);

    // Route tried, with the request's own method, when the request's path
    // finds no handler; empty (the default) means none.
    void set_default_route(const std::string& route)
    {
        default_route_ = route;
    }

    // The registered routes ("[MORVEL] <method>\t<route>") and the route
    // trie, on standard error.
    void list_routes();
    void print_node_arch();

    // Marks the server as closing (streams see it through
    // HttpServerTask::close_flag), then stops the engine server
    // (WFServerBase::stop: on an engine thread it does not wait). The next
    // start clears the mark.
    void stop();

    // The port the server listens on, 0 when it does not listen: after
    // start(0), the one the system chose.
    unsigned short listen_port() const;

    // ---- parameters (before start; each returns the server) ----------------

    HttpServer& max_connections(size_t n);
    // Milliseconds; -1 is no limit.
    HttpServer& peer_response_timeout(int timeout);
    HttpServer& receive_timeout(int timeout);
    HttpServer& keep_alive_timeout(int timeout);
    // Start line, headers and body together; also bounds what a coded
    // request body may decode to. Unlimited unless set.
    HttpServer& request_size_limit(size_t limit);
    // The most body bytes a request may send, after chunked framing is
    // removed and its Content-Encoding undone, for the routes without a
    // limit of their own or of their blueprint (BluePrint::set_body_limit):
    // beyond it the reply is 413. Unlimited unless set.
    HttpServer& body_limit(size_t limit);
    // Bytes of one request's body kept in memory (1 MiB unless set): a
    // body that grows past them goes to an unnamed temporary file in the
    // spill directory, freed with the request.
    HttpServer& body_memory_limit(size_t limit);
    // Where spilled bodies go: $TMPDIR, else /tmp, unless set.
    HttpServer& spill_dir(const std::string& dir);
    // Spilled body bytes on disk at one time, all requests together
    // (unlimited unless set): a body that would pass it gets 503.
    HttpServer& spill_limit(uint64_t limit);
    HttpServer& ssl_accept_timeout(int timeout);
    // Time for a request's start line and headers, from its first byte;
    // then the connection closes unanswered. 60 s unless set.
    HttpServer& header_timeout(int timeout);
    // After an error reply (413, say) sent while the client was still
    // sending, input is read and dropped for at most these many bytes
    // (1 MiB) and milliseconds (2000) before the connection closes, so the
    // client reads the reply rather than a reset; 0 closes at once.
    HttpServer& linger_bytes(size_t bytes);
    HttpServer& linger_timeout(int timeout);

    // ---- access log ------------------------------------------------------------

    // One line per processed request on standard error, after its reply:
    // "[MORVEL] <local time> | <status> | <peer> : <port> | <method> | "<path>" | -- ".
    HttpServer& track();
    // The caller's callback instead, once per processed request after its
    // reply; a later call replaces an earlier one.
    HttpServer& track(const TrackFunc& track_func);
    HttpServer& track(TrackFunc&& track_func);

protected:
    CommSession* new_session(long long seq, CommConnection* conn) override;
    // Clears the closing mark of the last stop().
    void on_start() override;

private:
    // Registers on bp the GET route that sends path: "/*" for a directory,
    // the blueprint's root for a file; 1 when path is neither.
    int serve_static(const char* path, BluePrint& bp);

    // The head hook of every request (HttpMessage::set_head_hook, ctx the
    // server): a request with a body is routed now (prepare_body); one
    // without costs a test.
    static int on_head(protocol::HttpMessage* msg, void* ctx);
    // The route's body limit and where the body goes: the route's stream,
    // or the spool (detail/BodySpool.h). 0, or the errno that fails the
    // request (EBADMSG for a target that does not parse).
    [[gnu::noinline]] int prepare_body(HttpReq* req);
    // The request's Content-Type, Host check, split target, query and
    // path; the canonical path routing compares in *route (its text in
    // canonical when it differs from the path). False when the Host or the
    // target does not parse. Out of line: with one copy of it the helpers
    // it calls stay inlined into it.
    [[gnu::noinline]] bool fill_target(HttpReq* req, std::string& canonical,
                                       const std::string** route);

    // The request pipeline, once per received request, on the engine thread
    // that received it; task is always an HttpServerTask.
    void handle_request(HttpTask* task);
    // handle_request for a request routed by prepare_body.
    [[gnu::noinline]] void handle_routed(HttpServerTask* server_task);
    // Router::call for a server with CORS or compression policies: the CORS
    // policy that covers the path answers a preflight itself, or is handed
    // to the server task for the reply's headers, as the compression
    // policy is for its body. Out of the request path's frame.
    [[gnu::noinline]] int call_with_policies(Verb verb, const char* method,
                                             const std::string& route, HttpServerTask* server_task);
    // The same for the route found (record, null for none) with its
    // captures.
    int call_matched(Verb verb, const char* method, const VerbHandler* record,
                     HttpReq::StrMap&& params, std::string&& match_path,
                     HttpServerTask* server_task);
    // No route took the request: the default route, if any, else the
    // error reply. Out of the request path's frame.
    [[gnu::noinline, gnu::cold]] void not_routed(int code, Verb verb, const char* method,
                                                 const std::string& path,
                                                 HttpServerTask* server_task);

    // Set by stop(); each task reads it through the pointer it is given
    // (HttpServerTask::set_close_flag).
    std::atomic<bool> close_flag_;
    // A CORS or compression policy is set on the server or on one of its
    // routes.
    bool policies_in_use_;
    TrackFunc track_func_;
    std::string default_route_;
    BluePrint blue_print_;
    std::shared_ptr<const Cors> cors_;
    std::shared_ptr<const Compression> compression_;
    // Request bodies (body_limit and the rest above).
    size_t body_limit_;
    size_t body_memory_limit_;
    std::string spill_dir_;
    std::unique_ptr<detail::SpillBudget> spill_budget_;
};

}  // namespace morvel
