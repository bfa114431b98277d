#include "core/Router.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "base/ErrorCode.h"
#include "core/HttpMsg.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel::Router;
using morvel::Verb;
using morvel_test::ProcRunner;

namespace
{

// A wrapped handler that records its name in *ran.
morvel::WrapHandler named(const std::string& name, std::string* ran)
{
    // The name is copied into the closure, but ran stays a pointer, so the string must outlive
    // each lookup. The tests declare it before the router for that reason.
    return [name, ran](HttpReq*, HttpResp*, SeriesWork*) -> WFGoTask* {
        *ran = name;
        return nullptr;
    };
}

// Copies of what one lookup left behind, since the request itself is deleted with its task.
struct Dispatch
{
    int code;
    std::string ran;
    std::string full_path;
    std::map<std::string, std::string> params;
    std::string match_path;
};

Dispatch dispatch(const Router& router, Verb verb, const std::string& path, std::string* ran)
{
    Dispatch d;
    ProcRunner runner([&](HttpServerTask* task) {
        ran->clear();
        d.code = router.call(verb, path, task);
        d.ran = *ran;
        const HttpReq* req = task->get_req();
        d.full_path = req->full_path();
        for (const char* key : {"id", "x"})
            if (req->has_param(key))
                d.params[key] = req->param(key);
        d.match_path = req->match_path();
    });
    runner.run(morvel_test::get("/"));
    return d;
}

}  // namespace

TEST(Router, DispatchTable)
{
    std::string ran;
    Router router;
    router.handle("/a", -1, named("get a", &ran), Verb::GET);
    router.handle("/a", -1, named("any a", &ran), Verb::ANY);
    router.handle("/b", -1, named("get b", &ran), Verb::GET);
    router.handle("/", -1, named("root", &ran), Verb::GET);
    router.handle("/user/{id}", -1, named("user", &ran), Verb::GET);
    router.handle("/static/*", -1, named("static", &ran), Verb::GET);
    router.handle("/h", -1, named("get h", &ran), Verb::GET);
    router.handle("/h", -1, named("head h", &ran), Verb::HEAD);
    router.handle("/o", -1, named("any o", &ran), Verb::ANY);
    router.handle("/p", -1, named("post p", &ran), Verb::POST);
    // Stored in canonical form: the escape's case does not matter.
    router.handle("/caf%c3%a9", -1, named("cafe", &ran), Verb::GET);

    struct Case
    {
        Verb verb;
        const char* path;  // canonical request path
        int code;
        const char* ran;  // handler that ran, "" for none
        const char* full_path;
        std::map<std::string, std::string> params;
        const char* match_path;
    };
    const Case cases[] = {
        {Verb::GET, "/a", morvel::StatusOK, "get a", "/a", {}, ""},
        {Verb::DELETE, "/a", morvel::StatusOK, "any a", "/a", {}, ""},
        // OPTIONS and other methods map to ANY.
        {Verb::ANY, "/a", morvel::StatusOK, "any a", "/a", {}, ""},
        {Verb::POST, "/b", morvel::StatusRouteVerbNotImplment, "", "", {}, ""},
        {Verb::GET, "/b/", morvel::StatusOK, "get b", "/b", {}, ""},
        {Verb::GET, "/", morvel::StatusOK, "root", "/", {}, ""},
        {Verb::GET, "//", morvel::StatusOK, "root", "/", {}, ""},
        {Verb::GET, "/user/42", morvel::StatusOK, "user", "/user/{id}", {{"id", "42"}}, ""},
        {Verb::POST, "/user/42", morvel::StatusRouteVerbNotImplment, "", "", {}, ""},
        // The parameter matched before the lookup failed below it: a miss
        // leaves no parameter behind.
        {Verb::GET, "/user/42/x", morvel::StatusRouteNotFound, "", "", {}, ""},
        {Verb::GET, "/static/css/a.css", morvel::StatusOK, "static", "/static/*", {}, "css/a.css"},
        {Verb::GET, "/static/css/", morvel::StatusOK, "static", "/static/*", {}, "css/"},
        // Captures longer than a string keeps inline.
        {Verb::GET,
         "/static/a/remainder/beyond/sso.css",
         morvel::StatusOK,
         "static",
         "/static/*",
         {},
         "a/remainder/beyond/sso.css"},
        {Verb::GET,
         "/user/an-id-longer-than-sixteen",
         morvel::StatusOK,
         "user",
         "/user/{id}",
         {{"id", "an-id-longer-than-sixteen"}},
         ""},
        // The wildcard matched, the method did not: nothing is stored.
        {Verb::POST, "/static/css/a.css", morvel::StatusRouteVerbNotImplment, "", "", {}, ""},
        // HEAD takes its own handler, else GET's, else ANY's.
        {Verb::HEAD, "/b", morvel::StatusOK, "get b", "/b", {}, ""},
        {Verb::HEAD, "/a", morvel::StatusOK, "get a", "/a", {}, ""},
        {Verb::HEAD, "/h", morvel::StatusOK, "head h", "/h", {}, ""},
        {Verb::HEAD, "/o", morvel::StatusOK, "any o", "/o", {}, ""},
        {Verb::HEAD, "/p", morvel::StatusRouteVerbNotImplment, "", "", {}, ""},
        {Verb::GET, "/user/a%2Fb", morvel::StatusOK, "user", "/user/{id}", {{"id", "a/b"}}, ""},
        {Verb::GET, "/caf%C3%A9", morvel::StatusOK, "cafe", "/caf%C3%A9", {}, ""},
        {Verb::GET, "/nope", morvel::StatusRouteNotFound, "", "", {}, ""},
        {Verb::GET, "/a/b", morvel::StatusRouteNotFound, "", "", {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(morvel::verb_to_str(c.verb)) + " " + c.path);
        Dispatch d = dispatch(router, c.verb, c.path, &ran);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.ran, c.ran);
        EXPECT_EQ(d.full_path, c.full_path);
        EXPECT_EQ(d.params, c.params);
        EXPECT_EQ(d.match_path, c.match_path);
    }
}

TEST(Router, DuplicateVerbKeepsFirstHandler)
{
    std::string ran;
    Router router;
    router.handle("/a", -1, named("first", &ran), Verb::GET);
    // Capture has to begin before the second registration, because the message is written during
    // handle().
    testing::internal::CaptureStderr();
    // /a/ reaches the node of /a.
    router.handle("/a/", 3, named("second", &ran), Verb::GET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Duplicate Verb\n");

    Dispatch d = dispatch(router, Verb::GET, "/a", &ran);
    EXPECT_EQ(d.ran, "first");
    EXPECT_EQ(d.full_path, "/a");
}

// Paths run in descending order, and within /b GET precedes POST although POST was registered
// first. The encoded route comes last, which fits sorting by its raw text: '%' (0x25) is below 'a'
// (0x61).
TEST(Router, PrintRoutesDescendingWithDecodedNames)
{
    std::string ran;
    Router router;
    router.handle("/a", -1, named("a", &ran), Verb::GET);
    router.handle("/b", -1, named("b post", &ran), Verb::POST);
    router.handle("/b", -1, named("b get", &ran), Verb::GET);
    router.handle("/%E4%B8%AD", -1, named("zh", &ran), Verb::ANY);

    testing::internal::CaptureStderr();
    router.print_routes();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[MORVEL] GET\t/b\n"
                                                      "[MORVEL] POST\t/b\n"
                                                      "[MORVEL] GET\t/a\n"
                                                      "[MORVEL] ANY\t/\xe4\xb8\xad\n");
}

TEST(Router, AllRoutesListsEveryRouteWithMethods)
{
    std::string ran;
    Router router;
    router.handle("/", -1, named("root", &ran), Verb::GET);
    router.handle("/a", -1, named("a", &ran), Verb::GET);
    router.handle("/a/b", -1, named("ab", &ran), Verb::PUT);
    router.handle("/a/b", -1, named("ab", &ran), Verb::GET);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(router.all_routes(),
              (Pairs{{"GET", "/"}, {"GET", "a"}, {"GET", "a/b"}, {"PUT", "a/b"}}));
}

// A route found without the method: the code, and the Allow text its
// record keeps for that reply.
TEST(Router, VerbMissLeavesTheRouteToFind)
{
    std::string ran;
    Router router;
    router.handle("/r", -1, named("get", &ran), Verb::GET);
    router.handle("/r", -1, named("put", &ran), Verb::PUT);
    EXPECT_EQ(dispatch(router, Verb::POST, "/r", &ran).code, morvel::StatusRouteVerbNotImplment);
    std::map<std::string, std::string> params;
    std::string match_path;
    const morvel::VerbHandler* record = router.find("/r/", &params, &match_path);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->allow, "GET, HEAD, PUT, OPTIONS");
    EXPECT_EQ(router.find("/x", &params, &match_path), nullptr);
}

TEST(Router, VerbTextRoundTrip)
{
    // Stepping by integer relies on the verbs from ANY to PATCH having consecutive values.
    for (int v = Verb::ANY; v <= Verb::PATCH; ++v)
    {
        Verb verb = static_cast<Verb>(v);
        SCOPED_TRACE(v);
        EXPECT_EQ(morvel::str_to_verb(morvel::verb_to_str(verb)), verb);
    }
    EXPECT_EQ(morvel::str_to_verb("get"), Verb::GET);
    EXPECT_EQ(morvel::str_to_verb("OPTIONS"), Verb::ANY);
    EXPECT_STREQ(morvel::verb_to_str(static_cast<Verb>(7)), "[UNKNOWN]");
}
