#include "core/Router.h"

#include <cstdio>
#include <map>

#include "base/ErrorCode.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "util/CodeUtil.h"
#include "util/StringPiece.h"
#include "workflow/Workflow.h"

namespace morvel
{

std::pair<Router::RouteSet::iterator, bool> Router::add_route(Verb verb, const std::string& route)
{
    return add_route(std::vector<Verb>{verb}, route);
}

std::pair<Router::RouteSet::iterator, bool> Router::add_route(const std::vector<Verb>& verbs,
                                                              const std::string& route)
{
    RouteVerb entry;
    entry.route = RouteTable::canonical(route);
    auto it = routes_.find(entry);
    if (it != routes_.end())
    {
        it->verbs.insert(verbs.begin(), verbs.end());
        return {it, false};
    }
    entry.verbs.insert(verbs.begin(), verbs.end());
    return routes_.insert(std::move(entry));
}

void Router::handle(const std::string& route, int compute_queue_id, const WrapHandler& handler,
                    Verb verb)
{
    auto entry = add_route(verb, route).first;
    VerbHandler& record = routes_map_.find_or_create(entry->route.c_str());
    if (record.verb_handler_map.count(verb) > 0)
    {
        fprintf(stderr, "Duplicate Verb\n");
        return;
    }
    record.verb_handler_map.emplace(verb, handler);
    record.set_allow();
    record.compute_queue_id = compute_queue_id;
    record.path = StringPiece(entry->route);
}

namespace
{

// The trie key of a canonical request path: without one trailing "/" ("/"
// itself stays).
StringPiece route_key(const std::string& route)
{
    StringPiece path(route);
    if (path.size() > 1 && path[static_cast<int>(path.size()) - 1] == '/')
        path.remove_suffix(1);
    return path;
}

// The handler of the matched record for verb, with the route data stored in
// the request, its task appended to the series. Inlined into call(), the
// request path.
[[gnu::always_inline]] inline int run_record(Verb verb, const VerbHandler& record,
                                             HttpReq::StrMap&& params, std::string&& match_path,
                                             HttpServerTask* server_task)
{
    const auto& handlers = record.verb_handler_map;
    auto handler = handlers.find(verb);
    // HEAD is GET without the body (RFC 9110 9.3.2): the reply finalisation
    // leaves the body out and keeps its Content-Length.
    if (handler == handlers.end() && verb == Verb::HEAD)
        handler = handlers.find(Verb::GET);
    if (handler == handlers.end())
        handler = handlers.find(Verb::ANY);
    if (handler == handlers.end())
        return StatusRouteVerbNotImplment;

    HttpReq* req = server_task->get_req();
    HttpResp* resp = server_task->get_resp();
    if (!params.empty())
        req->set_route_params(std::move(params));
    if (!match_path.empty())
        req->set_route_match_path(std::move(match_path));
    req->set_full_path(record.path);

    SeriesWork* series = series_of(server_task);
    WFGoTask* task = handler->second(req, resp, series);
    if (task)
        series->push_back(task);
    return StatusOK;
}

}  // namespace

int Router::call(Verb verb, const std::string& route, HttpServerTask* server_task) const
{
    // The lookup fills these; only a match hands them to the request, by
    // move (a map's nodes and a long string's buffer change hands). Most
    // routes capture nothing, and a request's route data starts empty: an
    // empty capture is not moved.
    HttpReq::StrMap params;
    std::string match_path;
    auto it = routes_map_.find(route_key(route), params, match_path);
    if (it == routes_map_.end())
        return StatusRouteNotFound;
    return run_record(verb, it->second, std::move(params), std::move(match_path), server_task);
}

const VerbHandler* Router::find(const std::string& route, HttpReq::StrMap* params,
                                std::string* match_path) const
{
    auto it = routes_map_.find(route_key(route), *params, *match_path);
    return it == routes_map_.end() ? nullptr : &it->second;
}

int Router::dispatch(Verb verb, const VerbHandler& record, HttpReq::StrMap&& params,
                     std::string&& match_path, HttpServerTask* server_task) const
{
    return run_record(verb, record, std::move(params), std::move(match_path), server_task);
}

void Router::print_routes() const
{
    for (const RouteVerb& entry : routes_)
    {
        // Either arm yields a temporary string, which the reference keeps alive through the loop.
        const std::string& shown =
            CodeUtil::is_url_encode(entry.route) ? CodeUtil::url_decode(entry.route) : entry.route;
        for (Verb verb : entry.verbs)
            fprintf(stderr, "[MORVEL] %s\t%s\n", verb_to_str(verb), shown.c_str());
    }
}

// Once "/a/b" is registered, "/a" is no longer a leaf and drops out of this list.
std::vector<std::pair<std::string, std::string>> Router::all_routes() const
{
    std::vector<std::pair<std::string, std::string>> result;
    routes_map_.all_routes([&result](const std::string& path, VerbHandler handler) {
        for (const auto& kv : handler.verb_handler_map)
            result.emplace_back(verb_to_str(kv.first), path);
    });
    return result;
}

void Router::print_node_arch()
{
    routes_map_.print_node_arch();
}

}  // namespace morvel
