#include "core/RouteTable.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "util/CodeUtil.h"

namespace morvel
{

namespace
{

const StringPiece k_root_key("/", 1);
const StringPiece k_star_key("*", 1);

// Covers a bare "*" as well as a prefix form such as "img*".
bool is_wildcard_key(const StringPiece& key)
{
    return !key.empty() && key.data()[key.size() - 1] == '*';
}

// The size test makes "{}" an ordinary literal; "{a}" is the shortest parameter.
bool is_param_key(const StringPiece& key)
{
    return key.size() > 2 && key[0] == '{' && key.data()[key.size() - 1] == '}';
}

// The name between the braces without leading and trailing blanks (only
// the blank character).
std::string param_name(const StringPiece& key)
{
    // "{ id }" gives "id"; braces holding nothing but blanks give an empty name.
    const char* b = key.data() + 1;
    const char* e = key.end() - 1;
    while (b < e && *b == ' ')
        ++b;
    while (e > b && e[-1] == ' ')
        --e;
    return std::string(b, static_cast<size_t>(e - b));
}

// End of the segment that starts at pos: the next '/' or the end of route.
size_t segment_end(const StringPiece& route, size_t pos)
{
    // In "/api/users", pos 1 gives 4 and pos 5 gives 10, the size of the route.
    const void* slash = memchr(route.data() + pos, '/', route.size() - pos);
    return slash ? static_cast<size_t>(static_cast<const char*>(slash) - route.data())
                 : route.size();
}

}  // namespace

RouteTableNode::~RouteTableNode()
{
    // children_ owns the nodes. pattern_children_ points at some of the same ones and must not
    // delete them again.
    for (auto& child : children_)
        delete child.second;
}

bool RouteTableNode::is_pattern_key(const StringPiece& key)
{
    return is_wildcard_key(key) || is_param_key(key);
}

VerbHandler& RouteTableNode::find_or_create(const StringPiece& route, size_t cursor)
{
    RouteTableNode* node = this;
    for (;;)
    {
        if (cursor == route.size())
            return node->verb_handler_;

        StringPiece key;
        size_t next;
        // "/" gets a child node of its own under the key "/". Without this case the trailing-slash
        // rule below would return the record of the starting node itself.
        if (cursor == 0 && route == k_root_key)
        {
            key = StringPiece(route.data(), 1);
            next = 1;
        }
        else
        {
            char c = route[static_cast<int>(cursor)];
            // A trailing slash registers on the node of the route without it.
            if (cursor + 1 == route.size() && c == '/')
                return node->verb_handler_;
            if (c == '/')
                ++cursor;
            // For "/api/users/" the keys are "api" (1 to 4) and "users" (5 to 10); the last slash
            // then ends the walk. A doubled slash yields an empty key with its own node.
            next = segment_end(route, cursor);
            key = StringPiece(route.data() + cursor, next - cursor);
        }

        auto it = node->children_.find(key);
        if (it == node->children_.end())
        {
            auto* child = new RouteTableNode;
            it = node->children_.emplace(key, child).first;
            if (is_pattern_key(key))
            {
                auto& patterns = node->pattern_children_;
                // Sorted insertion makes the order in which find_pattern tries the patterns
                // independent of the order of registration. The key was just found to be new, so
                // no duplicate can arise.
                auto pos = std::lower_bound(
                    patterns.begin(), patterns.end(), key,
                    [](const auto& entry, const StringPiece& k) { return entry.first < k; });
                patterns.emplace(pos, key, child);
            }
        }
        node = it->second;
        cursor = next;
    }
}

// A lookup that fails may still have written to route_params, because a value stored on the way
// down is not removed when the branch below it fails.
RouteTableNode::iterator RouteTableNode::find(const StringPiece& route, size_t cursor,
                                              std::map<std::string, std::string>& route_params,
                                              std::string& route_match_path) const
{
    // The walk passes a node pointer up, not an iterator: a struct copied
    // out of each level's return slot stalls on store forwarding.
    const RouteTableNode* node = find_node(route, cursor, route_params, route_match_path);
    if (!node)
        return iterator{nullptr, StringPiece(), empty_record()};
    return iterator{node, route, node->verb_handler_};
}

const RouteTableNode* RouteTableNode::find_node(const StringPiece& route, size_t cursor,
                                                std::map<std::string, std::string>& route_params,
                                                std::string& route_match_path) const
{
    if (cursor == route.size())
    {
        // A node that exists only as a step towards longer routes has children but no handlers,
        // and does not count as a match by itself.
        if (!verb_handler_.verb_handler_map.empty() || children_.empty())
            return this;
        auto star = children_.find(k_star_key);
        if (star == children_.end())
            return nullptr;
        const RouteTableNode* child = star->second;
        if (child->verb_handler_.verb_handler_map.empty())
            fprintf(stderr, "handler nullptr");
        return child;
    }

    // The root route "/" (compared in place: the key's cache line is cold
    // when a request comes).
    if (cursor == 0 && route.size() == 1 && route[0] == '/')
    {
        auto root = children_.find(route);
        if (root != children_.end())
        {
            if (const RouteTableNode* node =
                    root->second->find_node(route, 1, route_params, route_match_path))
                return node;
        }
    }

    size_t pos = cursor;
    if (route[static_cast<int>(pos)] == '/')
        ++pos;
    size_t next = segment_end(route, pos);
    StringPiece segment(route.data() + pos, next - pos);

    auto literal = children_.find(segment);
    if (literal != children_.end())
    {
        // A miss below the literal child is not final. With "/user/me" and "/user/{id}/x"
        // registered, "/user/me/x" fails under "me" and then matches through the pattern with id
        // "me".
        if (const RouteTableNode* node =
                literal->second->find_node(route, next, route_params, route_match_path))
            return node;
    }
    if (pattern_children_.empty())
        return nullptr;
    return find_pattern(route, segment, next, route_params, route_match_path);
}

const RouteTableNode* RouteTableNode::find_pattern(const StringPiece& route,
                                                   const StringPiece& segment, size_t next,
                                                   std::map<std::string, std::string>& route_params,
                                                   std::string& route_match_path) const
{
    for (const auto& entry : pattern_children_)
    {
        const StringPiece& key = entry.first;
        const RouteTableNode* child = entry.second;
        if (is_wildcard_key(key))
        {
            StringPiece prefix(key.data(), key.size() - 1);
            if (!segment.starts_with(prefix))
                continue;
            // The rest of the text from the segment on, including what lies
            // beyond the view up to the terminating NUL (the trailing "/"
            // that the router trims before the lookup).
            const char* tail = route.end();
            while (*tail != '\0')
                ++tail;
            route_match_path =
                CodeUtil::path_decode(segment.data(), static_cast<size_t>(tail - segment.data()));
            return child;
        }
        // A parameter key: the segment is stored under its name, and a
        // failure below it is final.
        route_params[param_name(key)] = CodeUtil::path_decode(segment.data(), segment.size());
        return child->find_node(route, next, route_params, route_match_path);
    }
    return nullptr;
}

void RouteTableNode::print_node_arch() const
{
    std::deque<std::pair<StringPiece, const RouteTableNode*>> queue;
    queue.emplace_back(k_root_key, this);
    int level = 0;
    while (!queue.empty())
    {
        // Fixing the count first separates the levels: children queued during the loop belong to
        // the next one.
        size_t count = queue.size();
        fprintf(stderr, "level %d:\t", level);
        fprintf(stderr, "(size : %zu)\t", count);
        for (size_t i = 0; i < count; ++i)
        {
            auto entry = queue.front();
            queue.pop_front();
            // Keys are not NUL-terminated at their end, hence the explicit length.
            fprintf(stderr, "[%.*s :", static_cast<int>(entry.first.size()), entry.first.data());
            if (entry.second->children_.empty())
            {
                fprintf(stderr, "\tNULL");
            }
            else
            {
                for (const auto& child : entry.second->children_)
                {
                    fprintf(stderr, "\t%.*s", static_cast<int>(child.first.size()),
                            child.first.data());
                    queue.emplace_back(child.first, child.second);
                }
            }
            fprintf(stderr, "]");
        }
        fprintf(stderr, "\n");
        ++level;
    }
}

void VerbHandler::set_allow()
{
    allow.clear();
    bool head = false;
    for (const auto& kv : verb_handler_map)
    {
        if (kv.first == Verb::ANY || (kv.first == Verb::HEAD && head))
            continue;
        allow += verb_to_str(kv.first);
        allow += ", ";
        // A GET handler answers HEAD too (Router::call).
        if (kv.first == Verb::GET)
        {
            allow += "HEAD, ";
            head = true;
        }
    }
    allow += "OPTIONS";
}

std::string RouteTable::canonical(const std::string& route)
{
    std::string out;
    out.reserve(route.size());
    size_t pos = 0;
    for (;;)
    {
        size_t end = route.find('/', pos);
        if (end == std::string::npos)
            end = route.size();
        StringPiece segment(route.data() + pos, end - pos);
        if (is_param_key(segment))
            out.append(segment.data(), segment.size());
        else if (is_wildcard_key(segment))
        {
            CodeUtil::append_canonical_path(segment.data(), segment.size() - 1, &out);
            out.push_back('*');
        }
        else
            CodeUtil::append_canonical_path(segment.data(), segment.size(), &out);
        if (end == route.size())
            return out;
        out.push_back('/');
        pos = end + 1;
    }
}

VerbHandler& RouteTable::find_or_create(const char* route)
{
    StringPiece piece(route);
    // A route text registered before is replaced by the equal piece kept from its first
    // registration.
    auto it = string_pieces_.find(piece);
    if (it == string_pieces_.end())
        it = string_pieces_.insert(piece).first;
    // Nodes are allocated one by one and do not move, so the returned reference stays valid when
    // more routes are added.
    return root_.find_or_create(*it, 0);
}

}  // namespace morvel
