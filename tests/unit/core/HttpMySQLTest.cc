// HttpResp::MySQL through the real server task (TestClient) and the
// engine's MySQL client against a real mariadbd (MariaDbServer.h): each
// result document compared whole, the three forms, MySQLUtil on real
// cells, a server restarted between two requests.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MariaDbServer.h"
#include "ProcRunner.h"
#include "base/Json.h"
#include "core/HttpMsg.h"
#include "util/MysqlUtil.h"
#include "workflow/MySQLResult.h"

using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel_test::MariaDbServer;
using morvel_test::ProcRunner;
using morvel_test::Reply;

namespace
{

// The types row: one column of each kind the document converts, extremes
// where they matter.
const char* const kTypesTable =
    "CREATE TABLE morvel_test.types (i INT, iu INT UNSIGNED, b BIGINT, bu BIGINT UNSIGNED, "
    "d DECIMAL(10,2), f FLOAT, g DOUBLE, v VARCHAR(32), dt DATE, dtm DATETIME, n INT, "
    "t TINYINT, tm TIME, txt TEXT) CHARACTER SET utf8mb4;"
    "INSERT INTO morvel_test.types VALUES (-2147483648, 4294967295, -9007199254740993, "
    "18446744073709551615, -12345.67, 1.5, 0.1, 'Grüße, 世界', '2024-02-29', "
    "'2024-02-29 23:59:58', NULL, -128, '-01:02:03', 'a text');"
    "CREATE TABLE morvel_test.log (id INT PRIMARY KEY AUTO_INCREMENT, msg VARCHAR(8));"
    "INSERT INTO morvel_test.log (msg) VALUES ('one'), ('two');";

class HttpMySQL : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        MariaDbServer& server = MariaDbServer::shared();
        if (server.ok())
            tables_ok_ = server.sql(kTypesTable, &setup_out_);
    }
    void SetUp() override
    {
        ASSERT_TRUE(db().ok()) << db().error();
        ASSERT_TRUE(tables_ok_) << setup_out_;
    }
    static MariaDbServer& db() { return MariaDbServer::shared(); }

    // The reply to a request whose handler calls MySQL(url, sql).
    static Reply query(const std::string& url, const std::string& sql)
    {
        ProcRunner runner([&](HttpServerTask* t) { t->get_resp()->MySQL(url, sql); });
        return runner.run(morvel_test::get("/db"));
    }
    // The same through the form that hands the document over as a tree,
    // answered with the tree's dump.
    static Reply query_tree(const std::string& url, const std::string& sql)
    {
        ProcRunner runner([&](HttpServerTask* t) {
            HttpResp* resp = t->get_resp();
            resp->MySQL(url, sql, [resp](morvel::Json* doc) { resp->String(doc->dump()); });
        });
        return runner.run(morvel_test::get("/db"));
    }

    static bool tables_ok_;
    static std::string setup_out_;
};

bool HttpMySQL::tables_ok_ = false;
std::string HttpMySQL::setup_out_;

TEST_F(HttpMySQL, TypesRowDocument)
{
    Reply r = query(db().url(), "SELECT * FROM types");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    // INT UNSIGNED max stays right, LONGLONG is signed unless UNSIGNED, a
    // BIGINT beyond 2^53 and BIGINT UNSIGNED max lose precision as
    // doubles; DECIMAL, DATE, DATETIME, TIME and TEXT stay text; NULL is
    // "NULL".
    EXPECT_EQ(
        r.body,
        "{\"result_set\":[{\"field_count\":14,\"rows_count\":1,\"database\":\"morvel_test\","
        "\"table\":\"types\",\"fields_name\":[\"i\",\"iu\",\"b\",\"bu\",\"d\",\"f\",\"g\","
        "\"v\",\"dt\",\"dtm\",\"n\",\"t\",\"tm\",\"txt\"],\"fields_type\":[\"LONG\",\"LONG\","
        "\"LONGLONG\",\"LONGLONG\",\"NEWDECIMAL\",\"FLOAT\",\"DOUBLE\",\"VAR_STRING\",\"DATE\","
        "\"DATETIME\",\"LONG\",\"TINY\",\"TIME\",\"BLOB\"],\"rows\":[[-2147483648,4294967295,"
        "-9007199254740992,1.8446744073709552e+19,\"-12345.67\",1.5,0.1,\"Grüße, 世界\","
        "\"2024-02-29\",\"2024-02-29 23:59:58\",\"NULL\",-128,\"-01:02:03\",\"a text\"]]}]}");
    // The tree, built by the other form, dumps to the same text.
    EXPECT_EQ(query_tree(db().url(), "SELECT * FROM types").body, r.body);
}

TEST_F(HttpMySQL, DocumentTable)
{
    const std::string port = std::to_string(db().port());
    struct Case
    {
        const char* what;
        std::string url;
        std::string sql;
        std::string body;
        bool changes_data = false;  // the tree form is not run a second time
    } cases[] = {
        // what, url, sql, whole document[, changes data]
        {"SELECT NULL: a NULL-typed column has no name", db().url(), "SELECT NULL",
         "{\"result_set\":[{\"field_count\":1,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
         "[\"\"],\"fields_type\":[\"NULL\"],\"rows\":[[\"NULL\"]]}]}"},
        {"no rows: no rows key", db().url(), "SELECT msg FROM log WHERE id < 0",
         "{\"result_set\":[{\"field_count\":1,\"rows_count\":0,\"database\":\"morvel_test\","
         "\"table\":\"log\",\"fields_name\":[\"msg\"],\"fields_type\":[\"VAR_STRING\"]}]}"},
        {"a set without rows between two others", db().url(),
         "SELECT 1 AS a; SELECT id FROM log WHERE id < 0; SELECT msg FROM log ORDER BY id",
         "{\"result_set\":[{\"field_count\":1,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
         "[\"a\"],\"fields_type\":[\"LONG\"],\"rows\":[[1]]},{\"field_count\":1,\"rows_count\":0,"
         "\"database\":\"morvel_test\",\"table\":\"log\",\"fields_name\":[\"id\"],\"fields_type\":"
         "[\"LONG\"]},{\"field_count\":1,\"rows_count\":2,\"database\":\"morvel_test\","
         "\"table\":\"log\",\"fields_name\":[\"msg\"],\"fields_type\":[\"VAR_STRING\"],\"rows\":"
         "[[\"one\"],[\"two\"]]}]}"},
        {"INSERT: the OK entry and the top-level keys", db().url(),
         "INSERT INTO log (msg) VALUES ('three')",
         "{\"result_set\":[{\"status\":\"OK\",\"affected_rows\":1,\"warnings\":0,\"insert_id\":3,"
         "\"info\":\"\"}],\"status\":\"OK\",\"affected_rows\":1,\"warnings\":0,\"insert_id\":3,"
         "\"info\":\"\"}",
         true},
        {"UPDATE", db().url(), "UPDATE log SET msg = 'x' WHERE id <= 2",
         "{\"result_set\":[{\"status\":\"OK\",\"affected_rows\":2,\"warnings\":0,\"insert_id\":0,"
         "\"info\":\"Rows matched: 2  Changed: 2  Warnings: 0\"}],\"status\":\"OK\","
         "\"affected_rows\":2,\"warnings\":0,\"insert_id\":0,\"info\":\"Rows matched: 2  "
         "Changed: 2  Warnings: 0\"}",
         true},
        {"an OK statement after a SELECT", db().url(),
         "SELECT 2 AS b; UPDATE log SET msg = msg WHERE id < 0",
         "{\"result_set\":[{\"field_count\":1,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
         "[\"b\"],\"fields_type\":[\"LONG\"],\"rows\":[[2]]},{\"status\":\"OK\","
         "\"affected_rows\":0,\"warnings\":0,\"insert_id\":0,\"info\":\"Rows matched: 0  "
         "Changed: 0  Warnings: 0\"}],"
         "\"status\":\"OK\",\"affected_rows\":0,\"warnings\":0,\"insert_id\":0,\"info\":"
         "\"Rows matched: 0  Changed: 0  Warnings: 0\"}"},
        {"syntax error after a good statement", db().url(), "SELECT 1 AS a; SELEC 2",
         "{\"result_set\":[{\"field_count\":1,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
         "[\"a\"],\"fields_type\":[\"LONG\"],\"rows\":[[1]]}],\"errcode\":1064,\"errmsg\":"
         "\"You have an error in your SQL syntax; check the manual that corresponds to your "
         "MariaDB server version for the right syntax to use near 'SELEC 2' at line 1\"}"},
        {"wrong password", "mysql://app:wrong@127.0.0.1:" + port + "/morvel_test", "SELECT 1",
         "{\"error\":\"MySQL Access Denied\"}"},
        {"escapes; a text ends at a NUL byte, as it does in a Json tree", db().url(),
         "SELECT 'q\"b\\\\s\\n\\t' AS `k\"`, CONCAT('x', CHAR(0), 'y') AS z, "
         "CONCAT(CHAR(1), CHAR(31), CHAR(127)) AS c",
         "{\"result_set\":[{\"field_count\":3,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
         "[\"k\\\"\",\"z\",\"c\"],\"fields_type\":[\"VAR_STRING\",\"VAR_STRING\",\"VAR_STRING\"],"
         "\"rows\":[[\"q\\\"b\\\\s\\n\\t\",\"x\",\"\\u0001\\u001f\x7f\"]]}]}"},
        {"USE refused", db().url(), "USE mysql", "{\"error\":\"MySQL Command Disallowed\"}"},
        {"server not running", "mysql://app@127.0.0.1:1/morvel_test", "SELECT 1",
         "{\"error\":\"Connection refused\"}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Reply r = query(c.url, c.sql);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        // The tree, built by the other form, dumps to the same text.
        if (!c.changes_data)
        {
            EXPECT_EQ(query_tree(c.url, c.sql).body, c.body);
        }
    }
}

TEST_F(HttpMySQL, JsonAndCursorForms)
{
    // The document handed over; the handler answers with it as JSON.
    ProcRunner json_runner([](HttpServerTask* t) {
        HttpResp* resp = t->get_resp();
        resp->MySQL(db().url(), "SELECT 7 AS seven",
                    [resp](morvel::Json* doc) { resp->Json((*doc)["result_set"][0]["rows"]); });
    });
    Reply r = json_runner.run(morvel_test::get("/db"));
    EXPECT_EQ(r.body, "[[7]]");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    // The cursor over the engine's response: MySQLUtil on real cells.
    auto cursor_runner = [](const std::string& url, const std::string& sql) {
        ProcRunner runner([url, sql](HttpServerTask* t) {
            HttpResp* resp = t->get_resp();
            resp->MySQL(url, sql, [resp](protocol::MySQLResultCursor* cursor) {
                std::string text;
                for (const std::string& s : morvel::MySQLUtil::fields(*cursor))
                    text += s + ",";
                text += "\n";
                for (const std::string& s : morvel::MySQLUtil::data_type(*cursor))
                    text += s + ",";
                text += "\n";
                std::vector<protocol::MySQLCell> row;
                while (cursor->fetch_row(row))
                    for (const protocol::MySQLCell& cell : row)
                        text += morvel::MySQLUtil::to_string(cell) + "|";
                resp->String(text);
            });
        });
        return runner.run(morvel_test::get("/db"));
    };
    r = cursor_runner(db().url(), "SELECT i, iu, b, bu, d, f, g, v, dt, dtm, n, t, tm, txt "
                                  "FROM types");
    EXPECT_EQ(r.body, "i,iu,b,bu,d,f,g,v,dt,dtm,n,t,tm,txt,\n"
                      "LONG,LONG,LONGLONG,LONGLONG,NEWDECIMAL,FLOAT,DOUBLE,VAR_STRING,DATE,"
                      "DATETIME,LONG,TINY,TIME,BLOB,\n"
                      "-2147483648|4294967295|-9007199254740993|18446744073709551615|-12345.67|"
                      "1.500000|0.100000|Grüße, 世界|2024-02-29|2024-02-29 23:59:58||-128|"
                      "-01:02:03||");
    // A failed task: the engine's text instead.
    r = cursor_runner("mysql://app@127.0.0.1:1/morvel_test", "SELECT 1");
    EXPECT_EQ(r.body, "Connection refused");
}

TEST_F(HttpMySQL, CallbacksThatThrowFailTheRequest)
{
    ProcRunner json_runner([](HttpServerTask* t) {
        HttpResp* resp = t->get_resp();
        resp->String("partial");
        resp->MySQL(db().url(), "SELECT 1",
                    [](morvel::Json*) { throw std::out_of_range("json callback"); });
    });
    ProcRunner cursor_runner([](HttpServerTask* t) {
        t->get_resp()->MySQL(db().url(), "SELECT 1",
                             [](protocol::MySQLResultCursor*) { throw 42; });
    });
    for (ProcRunner* runner : {&json_runner, &cursor_runner})
    {
        Reply r = runner->run(morvel_test::get("/db"));
        EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r.body, R"({"errmsg":"Internal Server Error"})");
    }
}

TEST_F(HttpMySQL, ServerRestartedBetweenTwoRequests)
{
    const std::string expected = "{\"result_set\":[{\"field_count\":1,\"rows_count\":1,"
                                 "\"table\":\"\",\"fields_name\":[\"a\"],\"fields_type\":"
                                 "[\"LONG\"],\"rows\":[[1]]}]}";
    EXPECT_EQ(query(db().url(), "SELECT 1 AS a").body, expected);
    db().kill_hard();
    ASSERT_TRUE(db().restart()) << db().error();
    EXPECT_EQ(query(db().url(), "SELECT 1 AS a").body, expected);
}

}  // namespace
