#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Noncopyable.h"
#include "core/HttpDef.h"
#include "core/RouteTable.h"

namespace morvel
{

class HttpServerTask;

// The route trie joined with methods: registration of wrapped handlers, the
// list of registered routes for printing, and dispatch of one request.
// Registration happens before serving; call() is const and runs on any
// number of engine threads at once.
class Router : public Noncopyable
{
public:
    // One registered route text with its methods. Also the order of the
    // route set: descending by route text.
    struct RouteVerb
    {
        std::string route;
        // Not part of the order, so it may grow inside the set.
        mutable std::set<Verb> verbs;

        bool operator()(const RouteVerb& lhs, const RouteVerb& rhs) const
        {
            return lhs.route > rhs.route;
        }
    };
    using RouteSet = std::set<RouteVerb, RouteVerb>;

    // A second handler for a method on one trie node is refused with
    // "Duplicate Verb" on standard error; the first one stays.
    void handle(const std::string& route, int compute_queue_id, const WrapHandler& handler,
                Verb verb);

    // route is the request path in the form of CodeUtil::canonical_path.
    // The handler for verb runs; for HEAD without one of its own, the GET
    // handler (the reply goes out header-only); else the ANY handler.
    // Stores the route data in the request (a request not routed before,
    // whose route data is empty), calls the handler and appends the task it
    // returns to the request's series. StatusOK, StatusRouteNotFound or
    // StatusRouteVerbNotImplment (nothing stored then; the route's record,
    // found by find(), has in allow what it takes).
    int call(Verb verb, const std::string& route, HttpServerTask* server_task) const;

    // call() in two steps, for a caller that looks at the route before its
    // handler runs: find() gives the record of the route that takes the
    // canonical path (its captures in *params and *match_path), or null
    // (StatusRouteNotFound); dispatch() then does the rest of call() with
    // them: StatusOK or StatusRouteVerbNotImplment.
    const VerbHandler* find(const std::string& route, std::map<std::string, std::string>* params,
                            std::string* match_path) const;
    int dispatch(Verb verb, const VerbHandler& record, std::map<std::string, std::string>&& params,
                 std::string&& match_path, HttpServerTask* server_task) const;

    // Records a route text with its methods, in its canonical form
    // (RouteTable::canonical), which the entry keeps and the trie's keys
    // view; the position is the stored entry whether or not it was new.
    std::pair<RouteSet::iterator, bool> add_route(Verb verb, const std::string& route);
    std::pair<RouteSet::iterator, bool> add_route(const std::vector<Verb>& verbs,
                                                  const std::string& route);

    // "[MORVEL] <method>\t<route>" per method and route, on standard error.
    void print_routes() const;
    // (method, path) for every handler of every route, paths without their
    // leading "/" ("/" itself excepted), in canonical form.
    std::vector<std::pair<std::string, std::string>> all_routes() const;
    void print_node_arch();

private:
    friend class BluePrint;

    RouteTable routes_map_;
    // The route texts the trie's keys point into: set elements never move.
    RouteSet routes_;
};

}  // namespace morvel
