#include "core/RouteTable.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace morvel;
using Params = std::map<std::string, std::string>;

namespace
{

WFGoTask* no_task(HttpReq*, HttpResp*, SeriesWork*)
{
    return nullptr;
}

// A route table with the router's habits: route texts kept at fixed
// addresses (declared first, so they outlive the table), one handler per
// registration, `path` set to the stored text.
class Routes
{
public:
    VerbHandler& add(const std::string& route, Verb verb = GET)
    {
        texts_.push_back(route);
        const std::string& text = texts_.back();
        VerbHandler& record = table.find_or_create(text.c_str());
        record.verb_handler_map.emplace(verb, no_task);
        record.path = StringPiece(text);
        return record;
    }

    struct Result
    {
        bool matched = false;
        std::string route;  // the matched record's path
        Params params;
        std::string match_path;
        size_t verbs = 0;
    };

    // Looks `path` up as the router does: a view of a std::string, optionally
    // shortened (the router's trailing-slash trim).
    Result find(const std::string& path, size_t trim = 0) const
    {
        Result r;
        StringPiece view(path.data(), path.size() - trim);
        auto it = table.find(view, r.params, r.match_path);
        r.matched = it != table.end();
        if (r.matched)
        {
            EXPECT_EQ(it->first, view);
            r.route = it->second.path.as_string();
            r.verbs = it->second.verb_handler_map.size();
        }
        return r;
    }

private:
    std::list<std::string> texts_;

public:
    RouteTable table;
};

}  // namespace

TEST(RouteTable, TrailingSlashRegistersOnSameNode)
{
    Routes routes;
    VerbHandler& a = routes.add("/users");
    VerbHandler& b = routes.add("/users/", POST);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.verb_handler_map.size(), 2u);

    EXPECT_TRUE(routes.find("/users").matched);
    // Untrimmed, the last segment is empty and matches nothing...
    EXPECT_FALSE(routes.find("/users/").matched);
    // ...which is why the router drops one trailing "/" first.
    EXPECT_TRUE(routes.find("/users/", 1).matched);
}

TEST(RouteTable, RootRouteKeepsEveryVerb)
{
    Routes routes;
    VerbHandler& get = routes.add("/", GET);
    VerbHandler& post = routes.add("/", POST);
    EXPECT_EQ(&get, &post);
    auto r = routes.find("/");
    ASSERT_TRUE(r.matched);
    EXPECT_EQ(r.route, "/");
    EXPECT_EQ(r.verbs, 2u);
}

TEST(RouteTable, LookupCases)
{
    struct Case
    {
        std::vector<std::string> routes;
        std::string path;
        bool matched;
        std::string route;  // matched route text
        Params params;
        std::string match_path;
    };
    const Case cases[] = {
        // routes                          path              matched  route       params        match path
        {{"/user/list", "/user/{id}"}, "/user/list", true, "/user/list", {}, ""},
        {{"/user/list", "/user/{id}"}, "/user/42", true, "/user/{id}", {{"id", "42"}}, ""},
        // literal branch b fails at d, one backtrack to the parameter
        {{"/a/b/c", "/a/{x}/d"}, "/a/b/d", true, "/a/{x}/d", {{"x", "b"}}, ""},
        {{"/a/b/c", "/a/{x}/d"}, "/a/b/c", true, "/a/b/c", {}, ""},
        // "*" sorts before "{x}"
        {{"/a/{x}/c", "/a/*"}, "/a/b/z", true, "/a/*", {}, "b/z"},
        {{"/a/{x}/c", "/a/*"}, "/a/b/c", true, "/a/*", {}, "b/c"},
        // the literal branch b fails below (at z, and at its own end without
        // handlers), then the wildcard beside it takes the segment and the rest
        {{"/a/b/c", "/a/*"}, "/a/b/z", true, "/a/*", {}, "b/z"},
        {{"/a/b/c", "/a/*"}, "/a/b", true, "/a/*", {}, "b"},
        {{"/a/b/c", "/a/*"}, "/a/b/c", true, "/a/b/c", {}, ""},
        {{"/a/b/c", "/a/*"}, "/a/q/r", true, "/a/*", {}, "q/r"},
        {{"/a/*", "/a/b/c"}, "/a/b/z", true, "/a/*", {}, "b/z"},
        {{"/static/*"}, "/static/css/a.css", true, "/static/*", {}, "css/a.css"},
        {{"/static/*"}, "/static", true, "/static/*", {}, ""},
        {{"/img*"}, "/img123/x", true, "/img*", {}, "img123/x"},
        {{"/img*"}, "/img", true, "/img*", {}, "img"},
        {{"/img*"}, "/im", false, "", {}, ""},
        // a wildcard whose prefix starts with a letter sorts before braces
        {{"/p/{id}", "/p/img*"}, "/p/img5", true, "/p/img*", {}, "img5"},
        {{"/p/{id}", "/p/img*"}, "/p/5", true, "/p/{id}", {{"id", "5"}}, ""},
        // a lone "*" sorts before "img*"
        {{"/p/img*", "/p/*"}, "/p/img5", true, "/p/*", {}, "img5"},
        // ...but "(" is below "*", so "(*" sorts before a lone "*"
        {{"/p/(*", "/p/*"}, "/p/(x", true, "/p/(*", {}, "(x"},
        {{"/p/(*", "/p/*"}, "/p/(", true, "/p/(*", {}, "("},
        {{"/p/(*", "/p/*"}, "/p/x", true, "/p/*", {}, "x"},
        {{"/p/(*", "/p/*"}, "/p/x(", true, "/p/*", {}, "x("},
        // key order decides, not the order of registration
        {{"/p/*", "/p/(*"}, "/p/(x", true, "/p/(*", {}, "(x"},
        // blanks around the name are dropped; blanks only is the empty name
        {{"/k/{ id }"}, "/k/7", true, "/k/{ id }", {{"id", "7"}}, ""},
        {{"/k/{  }"}, "/k/7", true, "/k/{  }", {{"", "7"}}, ""},
        // "{}" is not a parameter key
        {{"/k/{}"}, "/k/7", false, "", {}, ""},
        {{"/k/{}"}, "/k/{}", true, "/k/{}", {}, ""},
        // a parameter stored on a failed branch stays
        {{"/a/{x}/c", "/*"}, "/a/b/z", true, "/*", {{"x", "b"}}, "a/b/z"},
        // a failure below a parameter is final: {y} is never tried
        {{"/a/{x}/c", "/a/{y}/d"}, "/a/b/d", false, "", {{"x", "b"}}, ""},
        // several parameters; a later value replaces an earlier one of the name
        {{"/u/{id}/p/{pid}"}, "/u/1/p/2", true, "/u/{id}/p/{pid}", {{"id", "1"}, {"pid", "2"}}, ""},
        {{"/u/{id}/p/{id}"}, "/u/1/p/2", true, "/u/{id}/p/{id}", {{"id", "2"}}, ""},
        // the path runs out on a node that has children but no handlers
        {{"/a/b"}, "/a", false, "", {}, ""},
        {{"/a/b"}, "/a/b/c", false, "", {}, ""},
        {{"/a/b"}, "/b", false, "", {}, ""},
        // empty segments are keys too
        {{"/a//b"}, "/a//b", true, "/a//b", {}, ""},
        {{"/a//b"}, "/a/b", false, "", {}, ""},
        // "/" without a "/" route: the empty segment reaches a root wildcard
        {{"/*"}, "/", true, "/*", {}, ""},
        {{"/a"}, "/", false, "", {}, ""},
        {{"/", "/a"}, "/", true, "/", {}, ""},
        // a parameter matches an empty segment too
        {{"/q/{x}"}, "/q/", true, "/q/{x}", {{"x", ""}}, ""},
        // nodes below a wildcard are never reached
        {{"/w/*/deeper"}, "/w/x/deeper", true, "", {}, "x/deeper"},
    };
    for (const Case& c : cases)
    {
        std::string trace = c.path + " in";
        for (const auto& r : c.routes)
            trace += " " + r;
        SCOPED_TRACE(trace);
        Routes routes;
        for (const auto& r : c.routes)
            routes.add(r);
        auto r = routes.find(c.path);
        EXPECT_EQ(r.matched, c.matched);
        EXPECT_EQ(r.route, c.route);
        EXPECT_EQ(r.params, c.params);
        EXPECT_EQ(r.match_path, c.match_path);
    }
}

TEST(RouteTable, WildcardCapturesTrimmedTrailingSlash)
{
    Routes routes;
    routes.add("/static/*");
    // The router looks "/static/css/" up as "/static/css"; the remainder is
    // read to the end of the text and keeps the slash.
    auto r = routes.find("/static/css/", 1);
    ASSERT_TRUE(r.matched);
    EXPECT_EQ(r.match_path, "css/");
}

TEST(RouteTable, EmptyTableFindsNothing)
{
    Routes routes;
    for (const char* path : {"/", "/a", "/a/b", "//", "/{x}"})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(routes.find(path).matched);
    }
}

TEST(RouteTable, StarChildWithoutHandlerWritesDiagnostic)
{
    // /s has children and no handlers; its "*" child has none either.
    Routes routes;
    routes.add("/s/*/x");
    Params params;
    std::string match = "untouched";
    std::string path = "/s";
    testing::internal::CaptureStderr();
    auto it = routes.table.find(path, params, match);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "handler nullptr");
    ASSERT_TRUE(it != routes.table.end());
    EXPECT_TRUE(it->second.verb_handler_map.empty());
    EXPECT_EQ(match, "untouched");
}

TEST(RouteTable, LeafWithoutHandlerMatchesWithEmptyRecord)
{
    Routes routes;
    std::string text = "/bare";
    routes.table.find_or_create(text.c_str());
    Params params;
    std::string match;
    auto it = routes.table.find(text, params, match);
    ASSERT_TRUE(it != routes.table.end());
    EXPECT_TRUE(it->second.verb_handler_map.empty());
    EXPECT_TRUE(it->second.path.empty());
}

TEST(RouteTable, EqualRouteTextsResolveThroughFirstView)
{
    Routes routes;
    routes.add("/same/path");
    {
        // A second buffer with the same text: the table must keep using the
        // first view, so freeing this one leaves it intact (ASan watches).
        auto other = std::make_unique<std::string>("/same/path");
        VerbHandler& again = routes.table.find_or_create(other->c_str());
        again.verb_handler_map.emplace(POST, no_task);
    }
    auto r = routes.find("/same/path");
    ASSERT_TRUE(r.matched);
    EXPECT_EQ(r.verbs, 2u);
    std::string printed;
    testing::internal::CaptureStderr();
    routes.table.print_node_arch();
    printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("same"), std::string::npos);
}

TEST(RouteTable, PrintNodeArchListsLevels)
{
    Routes routes;
    routes.add("/");
    routes.add("/user/{id}");
    testing::internal::CaptureStderr();
    routes.table.print_node_arch();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "level 0:\t(size : 1)\t[/ :\t/\tuser]\n"
                   "level 1:\t(size : 2)\t[/ :\tNULL][user :\t{id}]\n"
                   "level 2:\t(size : 1)\t[{id} :\tNULL]\n");

    Routes empty;
    testing::internal::CaptureStderr();
    empty.table.print_node_arch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "level 0:\t(size : 1)\t[/ :\tNULL]\n");
}

TEST(RouteTable, AllRoutesVisitsEveryRouteWithHandlers)
{
    Routes routes;
    for (const char* r : {"/a", "/a/b", "/", "/x/{id}", "/static/*", "/c/", "/todos/{id}"})
        routes.add(r);
    routes.add("/todos", POST);
    std::vector<std::pair<std::string, std::string>> seen;  // (path, record path)
    routes.table.all_routes([&seen](const std::string& path, VerbHandler handler) {
        seen.emplace_back(path, handler.path.as_string());
    });
    // A route before the routes below it; the root's children in key order
    // "/", "a", "c", "static", "todos", "x". Nodes without handlers (x) are
    // passed over.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"/", "/"},
        {"a", "/a"},
        {"a/b", "/a/b"},
        {"c", "/c/"},
        {"static/*", "/static/*"},
        {"todos", "/todos"},
        {"todos/{id}", "/todos/{id}"},
        {"x/{id}", "/x/{id}"},
    };
    EXPECT_EQ(seen, expected);

    Routes empty;
    int calls = 0;
    empty.table.all_routes([&](const std::string&, VerbHandler) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(RouteTable, CanonicalRouteTexts)
{
    struct Case
    {
        const char* route;
        const char* canonical;
    };
    const Case cases[] = {
        {"/", "/"},
        {"", ""},
        {"/users/me", "/users/me"},
        // Raw bytes and escapes of either case are one form.
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/caf%C3%A9", "/caf%C3%A9"},
        {"/caf%c3%a9", "/caf%C3%A9"},
        {"/%7E/~", "/~/~"},
        {"/a b/a%20b", "/a%20b/a%20b"},
        {"/a+b", "/a%2Bb"},
        // An escaped slash stays in its segment; a '%' that starts no
        // escape is itself.
        {"/a%2fb/c", "/a%2Fb/c"},
        {"/100%/%4", "/100%25/%254"},
        // Patterns stay as written; a wildcard's prefix is a literal.
        {"/user/{ id }/x", "/user/{ id }/x"},
        {"/files/*", "/files/*"},
        {"/caf\xc3\xa9*", "/caf%C3%A9*"},
        {"/{}", "/%7B%7D"},
        {"//e/", "//e/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        std::string canonical = RouteTable::canonical(c.route);
        EXPECT_EQ(canonical, c.canonical);
        EXPECT_EQ(RouteTable::canonical(canonical), canonical);
    }
}

// Paths come in canonical form; what a parameter or wildcard takes comes out
// decoded, once.
TEST(RouteTable, CapturesAreDecodedOnce)
{
    Routes routes;
    routes.add(RouteTable::canonical("/user/{name}"));
    routes.add(RouteTable::canonical("/files/*"));
    routes.add(RouteTable::canonical("/caf\xc3\xa9/{x}"));

    struct Case
    {
        const char* path;  // canonical
        const char* route;
        Params params;
        const char* match_path;
    };
    const Case cases[] = {
        {"/user/John%20Doe", "/user/{name}", {{"name", "John Doe"}}, ""},
        {"/user/caf%C3%A9", "/user/{name}", {{"name", "caf\xc3\xa9"}}, ""},
        {"/user/a%2Fb", "/user/{name}", {{"name", "a/b"}}, ""},
        {"/user/a%2Bb", "/user/{name}", {{"name", "a+b"}}, ""},
        {"/user/100%25", "/user/{name}", {{"name", "100%"}}, ""},
        {"/user/%252e", "/user/{name}", {{"name", "%2e"}}, ""},
        {"/files/a%20b/c%2Fd", "/files/*", {}, "a b/c/d"},
        {"/caf%C3%A9/1", "/caf%C3%A9/{x}", {{"x", "1"}}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        Routes::Result r = routes.find(c.path);
        EXPECT_TRUE(r.matched);
        EXPECT_EQ(r.route, c.route);
        EXPECT_EQ(r.params, c.params);
        EXPECT_EQ(r.match_path, c.match_path);
    }
    // The escaped slash is no separator: two segments do not match one
    // parameter.
    EXPECT_FALSE(routes.find("/user/a/b").matched);
}

TEST(RouteTable, AllowListsMethodsWithHeadBesideGet)
{
    struct Case
    {
        std::vector<Verb> verbs;
        const char* allow;
    };
    const Case cases[] = {
        {{GET}, "GET, HEAD, OPTIONS"},
        {{POST}, "POST, OPTIONS"},
        {{GET, POST, DELETE}, "GET, HEAD, POST, DELETE, OPTIONS"},
        {{GET, HEAD}, "GET, HEAD, OPTIONS"},
        {{HEAD, PATCH}, "HEAD, PATCH, OPTIONS"},
        {{PUT, PATCH}, "PUT, PATCH, OPTIONS"},
    };
    for (const Case& c : cases)
    {
        VerbHandler record;
        for (Verb v : c.verbs)
            record.verb_handler_map.emplace(v, no_task);
        record.set_allow();
        SCOPED_TRACE(c.allow);
        EXPECT_EQ(record.allow, c.allow);
    }
}

TEST(RouteTable, ConcurrentLookupsAgree)
{
    Routes routes;
    for (int i = 0; i < 200; ++i)
        routes.add("/api/v1/r" + std::to_string(i) + "/{id}");
    routes.add("/files/*");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&routes, &wrong, t] {
            for (int i = 0; i < 2000; ++i)
            {
                int n = (i * 7 + t) % 200;
                auto r = routes.find("/api/v1/r" + std::to_string(n) + "/" + std::to_string(i));
                if (!r.matched || r.params.at("id") != std::to_string(i) ||
                    r.route != "/api/v1/r" + std::to_string(n) + "/{id}")
                    ++wrong[static_cast<size_t>(t)];
                auto f = routes.find("/files/a/" + std::to_string(i));
                if (!f.matched || f.match_path != "a/" + std::to_string(i))
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}
