#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Noncopyable.h"
#include "core/Router.h"

class SeriesWork;

namespace morvel
{

class Compression;
class Cors;
class HttpReq;
class HttpResp;

// The two handler shapes applications write. A SeriesHandler also gets the
// request's series, to append tasks of its own.
using Handler = std::function<void(const HttpReq*, HttpResp*)>;
using SeriesHandler = std::function<void(const HttpReq*, HttpResp*, SeriesWork*)>;

// A set of routes, built on its own and mountable into another under a URL
// prefix. Registration turns the application's handler into the router's
// WrapHandler, which calls the aspects around it and runs it either at once
// on the engine thread processing the request, or, with a compute queue id,
// as a go task in the engine's compute queue "morvel<id>" that the router
// appends to the request's series. An exception escaping the handler, on
// either thread, fails the request: its reply becomes a 500
// (HttpServerTask::application_failed) and the aspects' after still run.
//
// Filled before serving; the wrappers hold copies of the handlers for the
// router's lifetime.
class BluePrint : public Noncopyable
{
public:
    void ROUTE(const std::string& route, const Handler& handler, Verb verb);
    void ROUTE(const std::string& route, int compute_queue_id, const Handler& handler, Verb verb);
    void ROUTE(const std::string& route, const SeriesHandler& handler, Verb verb);
    void ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
               Verb verb);

    // One registration per method text, in order (str_to_verb: an unknown
    // text registers ANY, a repeated one is a duplicate).
    void ROUTE(const std::string& route, const Handler& handler,
               const std::vector<std::string>& methods);
    void ROUTE(const std::string& route, int compute_queue_id, const Handler& handler,
               const std::vector<std::string>& methods);
    void ROUTE(const std::string& route, const SeriesHandler& handler,
               const std::vector<std::string>& methods);
    void ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
               const std::vector<std::string>& methods);

    // The method members. Note the SeriesHandler forms without an id: they
    // run in the compute queue of id -1 (morvel-1), whereas
    // ROUTE(route, SeriesHandler, verb) runs its handler at once.
    void GET(const std::string& route, const Handler& handler);
    void GET(const std::string& route, int compute_queue_id, const Handler& handler);
    void GET(const std::string& route, const SeriesHandler& handler);
    void GET(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    void POST(const std::string& route, const Handler& handler);
    void POST(const std::string& route, int compute_queue_id, const Handler& handler);
    void POST(const std::string& route, const SeriesHandler& handler);
    void POST(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    void DELETE(const std::string& route, const Handler& handler);
    void DELETE(const std::string& route, int compute_queue_id, const Handler& handler);
    void DELETE(const std::string& route, const SeriesHandler& handler);
    void DELETE(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    void PATCH(const std::string& route, const Handler& handler);
    void PATCH(const std::string& route, int compute_queue_id, const Handler& handler);
    void PATCH(const std::string& route, const SeriesHandler& handler);
    void PATCH(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    void PUT(const std::string& route, const Handler& handler);
    void PUT(const std::string& route, int compute_queue_id, const Handler& handler);
    void PUT(const std::string& route, const SeriesHandler& handler);
    void PUT(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    void HEAD(const std::string& route, const Handler& handler);
    void HEAD(const std::string& route, int compute_queue_id, const Handler& handler);
    void HEAD(const std::string& route, const SeriesHandler& handler);
    void HEAD(const std::string& route, int compute_queue_id, const SeriesHandler& handler);

    // A route whose body is streamed (BodyStream): handler runs with the
    // header block, on the connection's event loop, before the body is
    // read, and sets the stream's callbacks; the stream's end handler
    // answers once the body has arrived, inline (no compute queue), with
    // the aspects around it. The body is never kept; body() and the other
    // body views of such a request are empty.
    void ROUTE_STREAM(const std::string& route, const StreamHandler& handler, Verb verb);

    // The most body bytes a request may send, after chunked framing is
    // removed and a Content-Encoding (gzip, deflate, br, zstd) is undone:
    // a Content-Length beyond it is refused before any byte of the body is
    // read, a chunked or coded body at the piece that passes it; the reply
    // is 413. The first form is the route's own (registered before or
    // after, under the same text), the second the blueprint's, for every
    // route mounted from it without its own; it travels with the routes
    // when mounted, as the CORS policy does. The most specific one applies:
    // route, blueprint, then the server's (HttpServer::body_limit).
    void set_body_limit(const std::string& route, size_t limit);
    void set_body_limit(size_t limit) { body_limit_ = limit; }

    // Mounts every route of bp under url_prefix (prefix /api and route
    // hello give /api/hello), /todos beside /todos/{id} alike, each with its
    // compute queue and CORS policy. Handlers already on a mounted node are
    // replaced without a message. bp is only read. The mounted routes take
    // bp's CORS policy along, unless they came from a blueprint mounted
    // into bp that had its own.
    void add_blueprint(const BluePrint& bp, const std::string& url_prefix);

    // The CORS policy of this blueprint's routes (a copy of cors; a later
    // call replaces it). It takes effect where the blueprint is mounted:
    // each route mounted from it answers preflights and gets its reply
    // headers by this policy instead of the server's (HttpServer::set_cors).
    // Routes registered on the blueprint before or after this call alike,
    // as long as both come before the mount, which copies them.
    void set_cors(const Cors& cors);
    // Some route of this blueprint has a policy of its own (a mounted
    // blueprint's); the blueprint's own policy is not counted.
    bool has_cors_routes() const { return cors_routes_; }

    // The compression policy of this blueprint's routes, carried and
    // replacing the server's (HttpServer::set_compression) as set_cors's.
    void set_compression(const Compression& compression);
    bool has_compression_routes() const { return compression_routes_; }

    void print_node_arch() { router_.print_node_arch(); }

    const Router& router() const { return router_; }

private:
    Router router_;
    std::shared_ptr<const Cors> cors_;
    bool cors_routes_ = false;
    std::shared_ptr<const Compression> compression_;
    bool compression_routes_ = false;
    size_t body_limit_ = SIZE_MAX;
};

}  // namespace morvel
