#include "core/BluePrint.h"

#include <memory>
#include <utility>

#include "core/Aspect.h"
#include "core/Compression.h"
#include "core/Cors.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "core/detail/Guarded.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

namespace morvel
{

namespace
{

// Every aspect's before, in list order. One that throws fails the request
// and false tells the wrapper to skip the handler (an aspect may be what
// guards it); the others' before still run, as each aspect's after will.
[[gnu::noinline]] bool run_aspects_before(const std::vector<Aspect*>& aspects, HttpReq* req,
                                          HttpResp* resp)
{
    bool ok = true;
    for (Aspect* aspect : aspects)
    {
        if (!detail::run_for_request(task_of(resp), "before aspect",
                                     [aspect, req, resp] { aspect->before(req, resp); }))
            ok = false;
    }
    return ok;
}

// Without aspects, the common case, the wrappers keep no flag.
inline bool aspects_before(HttpReq* req, HttpResp* resp)
{
    const std::vector<Aspect*>& aspects = GlobalAspect::get_instance()->aspect_list;
    return aspects.empty() || run_aspects_before(aspects, req, resp);
}

// One completion callback that runs every aspect's after, reading the list
// when it runs; none when the list is empty at registration. One that throws
// is reported and the others still run.
void register_aspects_after(HttpReq* req, HttpResp* resp)
{
    if (GlobalAspect::get_instance()->aspect_list.empty())
        return;
    task_of(resp)->add_callback([req, resp](HttpTask* task) {
        auto* server_task = static_cast<HttpServerTask*>(task);
        for (Aspect* aspect : GlobalAspect::get_instance()->aspect_list)
            detail::run_for_request(server_task, "after aspect",
                                    [aspect, req, resp] { aspect->after(req, resp); });
    });
}

std::string queue_name(int compute_queue_id)
{
    // Id 3 gives "morvel3" and id -1 gives "morvel-1". Routes registered with the same id get the
    // same name and so share one queue.
    return "morvel" + std::to_string(compute_queue_id);
}

// The handler is shared with the go tasks, so that queuing one costs a
// reference count, not a copy of the application's callable. What the
// handler throws fails the request (detail::run_for_request); the aspects'
// after still run.
WrapHandler wrap_direct(const Handler& handler)
{
    return [handler](HttpReq* req, HttpResp* resp, SeriesWork*) -> WFGoTask* {
        if (aspects_before(req, resp))
            detail::run_for_request(task_of(resp), "handler",
                                    [&handler, req, resp] { handler(req, resp); });
        register_aspects_after(req, resp);
        return nullptr;
    };
}

WrapHandler wrap_compute(int compute_queue_id, const Handler& handler)
{
    auto shared = std::make_shared<const Handler>(handler);
    std::string name = queue_name(compute_queue_id);
    return [shared, name](HttpReq* req, HttpResp* resp, SeriesWork*) -> WFGoTask* {
        WFGoTask* task = nullptr;
        if (aspects_before(req, resp))
            task = WFTaskFactory::create_go_task(name, [shared, req, resp]() {
                detail::run_for_request(task_of(resp), "handler",
                                        [&shared, req, resp] { (*shared)(req, resp); });
            });
        register_aspects_after(req, resp);
        return task;
    };
}

WrapHandler wrap_direct(const SeriesHandler& handler)
{
    return [handler](HttpReq* req, HttpResp* resp, SeriesWork* series) -> WFGoTask* {
        if (aspects_before(req, resp))
            detail::run_for_request(task_of(resp), "handler",
                                    [&handler, req, resp, series] { handler(req, resp, series); });
        register_aspects_after(req, resp);
        return nullptr;
    };
}

WrapHandler wrap_compute(int compute_queue_id, const SeriesHandler& handler)
{
    auto shared = std::make_shared<const SeriesHandler>(handler);
    std::string name = queue_name(compute_queue_id);
    return [shared, name](HttpReq* req, HttpResp* resp, SeriesWork* series) -> WFGoTask* {
        WFGoTask* task = nullptr;
        if (aspects_before(req, resp))
            task = WFTaskFactory::create_go_task(name, [shared, req, resp, series]() {
                detail::run_for_request(task_of(resp), "handler", [&shared, req, resp, series] {
                    (*shared)(req, resp, series);
                });
            });
        register_aspects_after(req, resp);
        return task;
    };
}

// The stream's end handler, where a route's handler runs: the aspects
// around it, what it throws failing the request.
WrapHandler wrap_stream_end()
{
    return [](HttpReq* req, HttpResp* resp, SeriesWork* series) -> WFGoTask* {
        BodyStream* stream = req->body_stream();
        if (!stream)
            return nullptr;
        stream->run_after_holds(series, [stream, req, resp] {
            if (aspects_before(req, resp) && stream->end_handler())
                detail::run_for_request(task_of(resp), "body end handler",
                                        [stream, req, resp] { stream->end_handler()(req, resp); });
            register_aspects_after(req, resp);
        });
        return nullptr;
    };
}

// Path of a route of a mounted blueprint: the prefix without one trailing
// "/", joined with the sub-path by one "/", never empty and without a
// trailing "/" (except "/" itself).
std::string mounted_path(const std::string& url_prefix, const std::string& sub)
{
    // Examples: "/api" with "hello" and "/api/" with "/hello" both give "/api/hello"; "/api" with
    // "users/" gives "/api/users"; "/api/" with an empty sub-path gives "/api".
    std::string path = url_prefix;
    bool prefix_slash = !path.empty() && path.back() == '/';
    if (prefix_slash)
        path.pop_back();
    if (sub.empty())
    {
        if (url_prefix.empty())
            path = "/";
    }
    else
    {
        if (sub.front() != '/')
            path += '/';
        path += sub;
    }
    // Prefix "/" with an empty sub-path gets here with nothing left, because its only character
    // was popped above. This also keeps the back() below from being called on an empty string.
    if (path.empty())
        path = "/";
    if (path.back() == '/')
    {
        // For the root path this pop leaves an empty string, which is why "/" is put back.
        path.pop_back();
        if (path.empty())
            path = "/";
    }
    return path;
}

}  // namespace

// ---- core registrations ----------------------------------------------------

void BluePrint::ROUTE(const std::string& route, const Handler& handler, Verb verb)
{
    // The -1 goes with a wrapper that never returns a task. The wrapper does not look at the id.
    router_.handle(route, -1, wrap_direct(handler), verb);
}

void BluePrint::ROUTE(const std::string& route, int compute_queue_id, const Handler& handler,
                      Verb verb)
{
    // The id is used twice: the wrapper turns it into the queue name, and the router receives the
    // number itself. Both must come from the same value.
    router_.handle(route, compute_queue_id, wrap_compute(compute_queue_id, handler), verb);
}

void BluePrint::ROUTE(const std::string& route, const SeriesHandler& handler, Verb verb)
{
    router_.handle(route, -1, wrap_direct(handler), verb);
}

void BluePrint::ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
                      Verb verb)
{
    router_.handle(route, compute_queue_id, wrap_compute(compute_queue_id, handler), verb);
}

void BluePrint::ROUTE_STREAM(const std::string& route, const StreamHandler& handler, Verb verb)
{
    router_.handle(route, -1, wrap_stream_end(), verb);
    auto entry = router_.add_route(verb, route).first;
    VerbHandler& record = router_.routes_map_.find_or_create(entry->route.c_str());
    record.stream_handlers.emplace(verb, std::make_shared<const StreamHandler>(handler));
}

void BluePrint::set_body_limit(const std::string& route, size_t limit)
{
    auto entry = router_.add_route(std::vector<Verb>(), route).first;
    router_.routes_map_.find_or_create(entry->route.c_str()).body_limit = limit;
}

// ---- method lists ----------------------------------------------------------

void BluePrint::ROUTE(const std::string& route, const Handler& handler,
                      const std::vector<std::string>& methods)
{
    // Each method gets its own wrapper with its own copy of the handler. An empty list registers
    // nothing.
    for (const std::string& method : methods)
        ROUTE(route, handler, str_to_verb(method));
}

void BluePrint::ROUTE(const std::string& route, int compute_queue_id, const Handler& handler,
                      const std::vector<std::string>& methods)
{
    for (const std::string& method : methods)
        ROUTE(route, compute_queue_id, handler, str_to_verb(method));
}

void BluePrint::ROUTE(const std::string& route, const SeriesHandler& handler,
                      const std::vector<std::string>& methods)
{
    for (const std::string& method : methods)
        ROUTE(route, handler, str_to_verb(method));
}

void BluePrint::ROUTE(const std::string& route, int compute_queue_id, const SeriesHandler& handler,
                      const std::vector<std::string>& methods)
{
    for (const std::string& method : methods)
        ROUTE(route, compute_queue_id, handler, str_to_verb(method));
}

// ---- method members --------------------------------------------------------

#define MORVEL_BLUEPRINT_METHOD(NAME)                                                              \
    void BluePrint::NAME(const std::string& route, const Handler& handler)                         \
    {                                                                                              \
        ROUTE(route, handler, Verb::NAME);                                                         \
    }                                                                                              \
    void BluePrint::NAME(const std::string& route, int compute_queue_id, const Handler& handler)   \
    {                                                                                              \
        ROUTE(route, compute_queue_id, handler, Verb::NAME);                                       \
    }                                                                                              \
    void BluePrint::NAME(const std::string& route, const SeriesHandler& handler)                   \
    {                                                                                              \
        ROUTE(route, -1, handler, Verb::NAME);                                                     \
    }                                                                                              \
    void BluePrint::NAME(const std::string& route, int compute_queue_id,                           \
                         const SeriesHandler& handler)                                             \
    {                                                                                              \
        ROUTE(route, compute_queue_id, handler, Verb::NAME);                                       \
    }

// The argument serves both as the member's name and as the Verb enumerator, so a new method needs
// an entry in Verb and four declarations in the class.
MORVEL_BLUEPRINT_METHOD(GET)
MORVEL_BLUEPRINT_METHOD(POST)
MORVEL_BLUEPRINT_METHOD(DELETE)
MORVEL_BLUEPRINT_METHOD(PATCH)
MORVEL_BLUEPRINT_METHOD(PUT)
MORVEL_BLUEPRINT_METHOD(HEAD)

#undef MORVEL_BLUEPRINT_METHOD

// ---- mounting --------------------------------------------------------------

void BluePrint::add_blueprint(const BluePrint& bp, const std::string& url_prefix)
{
    bp.router_.routes_map_.all_routes([this, &bp, &url_prefix](const std::string& sub,
                                                               VerbHandler handler) {
        std::string path = mounted_path(url_prefix, sub);
        std::vector<Verb> verbs;
        for (const auto& kv : handler.verb_handler_map)
            verbs.push_back(kv.first);
        auto entry = router_.add_route(verbs, path).first;
        VerbHandler& record = router_.routes_map_.find_or_create(entry->route.c_str());
        record.verb_handler_map = handler.verb_handler_map;
        record.allow = handler.allow;
        record.compute_queue_id = handler.compute_queue_id;
        record.path = StringPiece(entry->route);
        record.cors = handler.cors ? handler.cors : bp.cors_;
        if (record.cors)
            cors_routes_ = true;
        record.compression = handler.compression ? handler.compression : bp.compression_;
        if (record.compression)
            compression_routes_ = true;
        record.stream_handlers = handler.stream_handlers;
        record.body_limit = handler.body_limit != SIZE_MAX ? handler.body_limit : bp.body_limit_;
    });
}

void BluePrint::set_cors(const Cors& cors)
{
    cors_ = std::make_shared<const Cors>(cors);
}

void BluePrint::set_compression(const Compression& compression)
{
    compression_ = std::make_shared<const Compression>(compression);
}

}  // namespace morvel
