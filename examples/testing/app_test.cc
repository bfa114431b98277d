// The notes service's routes tested in memory: morvel::TestClient sends
// each request through the server's real pipeline (parsing, routing,
// handlers, compute queues, reply finalisation) without a socket or a
// port, and returns once the request is done.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include <morvel/core/TestClient.h>

using morvel::TestClient;
using morvel::TestRequest;
using morvel::TestResponse;

class NotesTest : public ::testing::Test
{
protected:
    void SetUp() override { add_routes(server_, store_); }

    // The store outlives the server, whose handlers refer to it.
    NoteStore store_;
    morvel::HttpServer server_;  // never started: no port is taken
    TestClient client_{server_};

    TestResponse add_note(const std::string& text)
    {
        return client_.send(TestRequest("POST", "/notes").json(nlohmann::json{{"text", text}}));
    }
};

TEST_F(NotesTest, ANoteAddedCanBeReadBackAndDeleted)
{
    TestResponse created = add_note("buy milk");
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(created.header("content-type"), "application/json");
    int id = created.json<nlohmann::json>()["id"];
    EXPECT_EQ(created.header("Location"), "/notes/" + std::to_string(id));

    TestResponse read = client_.get(created.header("Location"));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.json<nlohmann::json>(), (nlohmann::json{{"id", id}, {"text", "buy milk"}}));

    TestResponse deleted = client_.send(TestRequest("DELETE", "/notes/" + std::to_string(id)));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(client_.get("/notes/" + std::to_string(id)).status, 404);
}

TEST_F(NotesTest, BadInputGetsClearErrors)
{
    struct Case
    {
        TestRequest request;
        int status;
        std::string error;
    } cases[] = {
        {TestRequest("POST", "/notes").json(nlohmann::json{{"txt", "x"}}), 400,
         "expected {\"text\": string}"},
        {TestRequest("POST", "/notes").body("not json", "application/json"), 400,
         "expected {\"text\": string}"},
        {TestRequest("GET", "/notes/99"), 404, "no note 99"},
        {TestRequest("DELETE", "/notes/99"), 404, "no note 99"},
        {TestRequest("GET", "/me"), 401, "not logged in"},
        {TestRequest("POST", "/login").form({{"name", "ann"}}), 400, "expected user=NAME"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request.method() + " " + c.request.target());
        TestResponse r = client_.send(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json<nlohmann::json>()["error"], c.error);
    }
    EXPECT_EQ(store_.size(), 0u);
}

TEST_F(NotesTest, LoginSetsACookieThatMeReads)
{
    TestResponse login = client_.send(TestRequest("POST", "/login").form({{"user", "ann"}}));
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "welcome ann\n");
    EXPECT_EQ(login.header("Set-Cookie"), "user=ann; Path=/; HttpOnly");
    const std::string user = login.cookies()["user"];

    TestResponse me = client_.send(TestRequest("GET", "/me").cookie("user", user));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, "ann\n");
}

TEST_F(NotesTest, ConcurrentAddsEachGetTheirOwnNote)
{
    std::vector<TestRequest> requests;
    for (int i = 0; i < 50; ++i)
        requests.push_back(
            TestRequest("POST", "/notes").json(nlohmann::json{{"text", std::to_string(i)}}));
    std::set<int> ids;
    for (const TestResponse& r : client_.send_all(requests))
    {
        EXPECT_EQ(r.status, 201);
        ids.insert(r.json<nlohmann::json>()["id"].get<int>());
    }
    EXPECT_EQ(ids.size(), 50u);

    // Counted on a compute queue.
    EXPECT_EQ(client_.get("/notes/count").json<nlohmann::json>()["count"], 50);
}
