// MySQL and Redis from handlers: each query or command is an engine client
// task queued on the request's series, so the reply waits for it while the
// event loop serves other requests.
//
//   export MORVEL_MYSQL_URL='mysql://app:secret@127.0.0.1:3306/shop'
//   export MORVEL_REDIS_URL='redis://:secret@127.0.0.1:6379/0'
//   ./mysql-and-redis 8080
//   curl http://127.0.0.1:8080/users            -> the result document
//   curl http://127.0.0.1:8080/user-names       -> ["ann","bob"]
//   curl 'http://127.0.0.1:8080/add?a=2&b=40'   -> 42
//   curl 'http://127.0.0.1:8080/set?k=greeting&v=hello'
//   curl 'http://127.0.0.1:8080/get?k=greeting'
//   curl 'http://127.0.0.1:8080/raw-get?k=greeting'
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <morvel/base/Json.h>
#include <morvel/core/HttpServer.h>
#include <morvel/util/MysqlUtil.h>
#include <workflow/MySQLResult.h>
#include <workflow/WFGlobal.h>
#include <workflow/WFRedisTask.h>

using morvel::HttpReq;
using morvel::HttpResp;

// Values go into SQL text only once checked: the bridge sends one text.
static bool is_integer(const std::string& s)
{
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() > 18)
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    const char* mysql_env = getenv("MORVEL_MYSQL_URL");
    const char* redis_env = getenv("MORVEL_REDIS_URL");
    if (!mysql_env || !redis_env)
    {
        fprintf(stderr, "set MORVEL_MYSQL_URL and MORVEL_REDIS_URL\n");
        return 2;
    }
    const std::string mysql = mysql_env;
    const std::string redis = redis_env;

    // Connections per target (both clients): at most
    // endpoint_params.max_connections open, more requests wait. Read when
    // the first task runs: set it first.
    WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.endpoint_params.max_connections = 32;
    settings.endpoint_params.response_timeout = 5000;
    WORKFLOW_library_init(&settings);

    morvel::HttpServer server;

    // 1. The whole outcome as a JSON document, appended as text.
    server.GET("/users", [mysql](const HttpReq*, HttpResp* resp) {
        resp->headers["Content-Type"] = "application/json";
        resp->MySQL(mysql, "SELECT id, name FROM users ORDER BY id");
    });

    // 2. The document handed to the handler.
    server.GET("/user-names", [mysql](const HttpReq*, HttpResp* resp) {
        resp->MySQL(mysql, "SELECT name FROM users ORDER BY id", [resp](morvel::Json* doc) {
            const morvel::Json& result = *doc;
            if (result.has("error") || result.has("errmsg"))
            {
                resp->set_status(503);
                resp->Json(result);
                return;
            }
            morvel::Json names = morvel::Json::parse("[]");
            for (const auto& row : result["result_set"][0]["rows"])
                names.push_back(row.value()[0]);
            resp->Json(names);
        });
    });

    // 3. A cursor over the engine's response.
    server.GET("/add", [mysql](const HttpReq* req, HttpResp* resp) {
        const std::string& a = req->query("a");
        const std::string& b = req->query("b");
        if (!is_integer(a) || !is_integer(b))
        {
            resp->set_status(400);
            resp->String("a and b must be integers\n");
            return;
        }
        resp->MySQL(mysql, "SELECT " + a + " + " + b, [resp](protocol::MySQLResultCursor* cursor) {
            std::vector<protocol::MySQLCell> row;
            if (cursor->fetch_row(row))
                resp->String(morvel::MySQLUtil::to_string(row[0]) + "\n");
            else
                resp->String("no result\n");
        });
    });

    // Redis 1: SET and GET summarised as JSON, which becomes the reply.
    server.GET("/set", [redis](const HttpReq* req, HttpResp* resp) {
        resp->Redis(redis, "SET", {req->query("k"), req->query("v")});
    });

    // Redis 2: the summary handed to the handler.
    server.GET("/get", [redis](const HttpReq* req, HttpResp* resp) {
        resp->Redis(redis, "GET", {req->query("k")}, [resp](morvel::Json* doc) {
            if (doc->has("errmsg"))
                resp->set_status(404);
            resp->Json(*doc);
        });
    });

    // Redis 3: the finished engine task itself.
    server.GET("/raw-get", [redis](const HttpReq* req, HttpResp* resp) {
        resp->Redis(redis, "GET", {req->query("k")}, [resp](WFRedisTask* task) {
            protocol::RedisValue value;
            task->get_resp()->get_result(value);
            if (task->get_state() != WFT_STATE_SUCCESS)
                resp->String(std::string("failed: ") +
                             WFGlobal::get_error_string(task->get_state(), task->get_error()) +
                             "\n");
            else
                resp->String(value.is_string() ? value.string_value() + "\n" : "(no value)\n");
        });
    });

    if (server.start(port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    server.stop();
    return 0;
}
