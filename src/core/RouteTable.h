#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Noncopyable.h"
#include "core/BodyStream.h"
#include "core/HttpDef.h"
#include "util/StringPiece.h"

class WFGoTask;
class SeriesWork;

namespace morvel
{

class Compression;
class Cors;
class HttpReq;
class HttpResp;

// What the router stores and calls per method: runs (or prepares) one
// handler and returns a task to append to the request's series, or null.
using WrapHandler = std::function<WFGoTask*(HttpReq*, HttpResp*, SeriesWork*)>;

// The handlers of the route that ends at one trie node.
struct VerbHandler
{
    // By method, ascending; ANY is key 0.
    std::map<Verb, WrapHandler> verb_handler_map;
    // The Allow value of a request whose method the route has no handler
    // for (nor ANY): its methods, HEAD wherever GET is, and OPTIONS. Kept
    // up to date with verb_handler_map at registration (set_allow).
    std::string allow;
    // The full route text as registered: a view into the router's copy.
    // Empty for a node that never had a handler.
    StringPiece path;
    // Queue id of the last registration here; carried along, not used for
    // dispatch.
    int compute_queue_id = -1;
    // The CORS policy of the blueprint the route was mounted from (the
    // innermost one that had a policy), shared by its routes; null for the
    // server's policy, if any (BluePrint::set_cors).
    std::shared_ptr<const Cors> cors;
    // The compression policy, carried the same way
    // (BluePrint::set_compression).
    std::shared_ptr<const Compression> compression;
    // The head-time handlers of the methods whose body is streamed
    // (BluePrint::ROUTE_STREAM); their verb_handler_map entry runs the
    // stream's end handler.
    std::map<Verb, std::shared_ptr<const StreamHandler>> stream_handlers;
    // The most body bytes a request of the route may send (after transfer
    // and content decoding): the route's own, else its blueprint's
    // (BluePrint::set_body_limit), carried as the CORS policy is; SIZE_MAX
    // for the server's.
    size_t body_limit = SIZE_MAX;

    // allow from verb_handler_map.
    void set_allow();
};

// One node of the route trie: one path segment of a registered route, with
// the handlers of the route ending here. Keys are views into route texts that
// the router keeps at fixed addresses; a node owns (and deletes) its
// children. Nodes are only created, never removed, and only before serving;
// find is const and safe on any number of threads while nothing registers.
class RouteTableNode : public Noncopyable
{
public:
    // A lookup result. `ptr` null means no match (RouteTable::end()).
    // `second` refers to the matched node's record, which lives as long as
    // the table and does not change while serving, so a lookup copies no
    // handler; on no match it refers to an empty record.
    struct iterator
    {
        const RouteTableNode* ptr;
        StringPiece first;
        const VerbHandler& second;

        const iterator* operator->() const { return this; }
        bool operator==(const iterator& other) const { return ptr == other.ptr; }
        bool operator!=(const iterator& other) const { return ptr != other.ptr; }
    };

    RouteTableNode() = default;
    ~RouteTableNode();

    // The record of the node for `route` from `cursor` on, creating missing
    // nodes (keys are views into `route`, which must outlive the trie). A
    // trailing "/" lands on the node of the route without it.
    VerbHandler& find_or_create(const StringPiece& route, size_t cursor);

    // Literal children first; a failed literal branch backtracks once to the
    // pattern children ("{name}" parameters, "prefix*" wildcards), which are
    // tried in key order, the first that applies deciding. `route` is in the
    // form of CodeUtil::canonical_path, as the keys are (RouteTable::
    // canonical): parameters go into route_params and a wildcard's
    // remainder into route_match_path decoded once (CodeUtil::path_decode),
    // so "%2F" in a parameter's segment arrives as '/'. The remainder is
    // read up to the NUL that ends the text `route` views, so `route` must
    // be (a prefix of) a NUL-terminated text such as a std::string's.
    iterator find(const StringPiece& route, size_t cursor,
                  std::map<std::string, std::string>& route_params,
                  std::string& route_match_path) const;

    // The trie level by level on standard error.
    void print_node_arch() const;

    // Calls func(const std::string& path, VerbHandler) for this node and
    // every node below it that has handlers, parents before their children
    // (/todos before /todos/{id}), children in key order.
    template <typename Func>
    void all_routes(const Func& func, std::string prefix) const;

    // An empty record, which end() refers to.
    static const VerbHandler& empty_record()
    {
        static const VerbHandler empty;
        return empty;
    }

private:
    static bool is_pattern_key(const StringPiece& key);
    // find() without the iterator: the matched node, or null.
    const RouteTableNode* find_node(const StringPiece& route, size_t cursor,
                                    std::map<std::string, std::string>& route_params,
                                    std::string& route_match_path) const;
    // The pattern children's turn for segment (which ends at next), after
    // the literal branch failed. Out of line: its strings would otherwise
    // widen every level's stack frame of the literal walk.
    [[gnu::noinline]] const RouteTableNode*
    find_pattern(const StringPiece& route, const StringPiece& segment, size_t next,
                 std::map<std::string, std::string>& route_params,
                 std::string& route_match_path) const;

    VerbHandler verb_handler_;
    std::map<StringPiece, RouteTableNode*> children_;
    // The children whose key is a wildcard or a parameter, in key order, so
    // that a literal miss scans only those instead of all children.
    std::vector<std::pair<StringPiece, const RouteTableNode*>> pattern_children_;
};

// The route trie of one router. It stores no route text: the views it holds
// point into texts the caller keeps alive and unmoved for the table's
// lifetime. Registration is single-threaded and happens before serving.
class RouteTable : public Noncopyable
{
public:
    // `route` must stay valid and unchanged for the table's lifetime; equal
    // texts resolve through the first view registered. It is a route text
    // in canonical form (canonical()).
    VerbHandler& find_or_create(const char* route);

    // The form a route text is stored and matched in: each literal segment
    // in the form of CodeUtil::canonical_path, which request paths are
    // looked up in, so that "/café", "/caf%C3%A9" and "/caf%c3%a9" are one
    // route and each spelling of a request reaches it. A parameter segment
    // ("{id}") stays as written, and so does a wildcard's "*" after its
    // prefix: no request path spells "{", "}" or "*" in that form.
    static std::string canonical(const std::string& route);

    // `route` views a NUL-terminated text (see RouteTableNode::find).
    RouteTableNode::iterator find(const StringPiece& route,
                                  std::map<std::string, std::string>& route_params,
                                  std::string& route_match_path) const
    {
        return root_.find(route, 0, route_params, route_match_path);
    }

    RouteTableNode::iterator end() const
    {
        return RouteTableNode::iterator{nullptr, StringPiece(), RouteTableNode::empty_record()};
    }

    void print_node_arch() const { root_.print_node_arch(); }

    template <typename Func>
    void all_routes(const Func& func) const
    {
        root_.all_routes(func, std::string());
    }

private:
    RouteTableNode root_;
    std::set<StringPiece> string_pieces_;
};

template <typename Func>
void RouteTableNode::all_routes(const Func& func, std::string prefix) const
{
    if (!verb_handler_.verb_handler_map.empty())
        func(prefix, verb_handler_);
    if (!prefix.empty() && prefix.back() != '/')
        prefix.push_back('/');
    for (const auto& child : children_)
        child.second->all_routes(func, prefix + child.first.as_string());
}

}  // namespace morvel
