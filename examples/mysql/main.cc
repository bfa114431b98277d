// MySQL from handlers: each route runs SQL through the engine's MySQL
// client, which appends the query to the request's series, so the reply
// waits for it while the event loop serves other requests. The server is
// named by the environment variable MORVEL_MYSQL_URL, e.g.
//
//   MORVEL_MYSQL_URL='mysql://user:password@127.0.0.1:3306/mydb' mysql [PORT]
//   curl http://127.0.0.1:8888/now      -> the result document as JSON text
//   curl http://127.0.0.1:8888/tables   -> ["t1","t2"]: built from the document
//   curl 'http://127.0.0.1:8888/add?a=2&b=40'  -> 42: read with a cursor
//
// Credentials in the URL are URL-encoded ("p%40ss" for "p@ss"); mysqls://
// asks for TLS and verifies the server's certificate.
#include <cstdlib>
#include <string>

#include "../ServeUntilInput.h"
#include <morvel/base/Json.h>
#include <morvel/util/MysqlUtil.h>
#include <workflow/MySQLResult.h>
#include <workflow/WFGlobal.h>

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

// A decimal integer, or false: values go into SQL text only once checked.
bool is_integer(const std::string& s)
{
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() > 18)
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* env = getenv("MORVEL_MYSQL_URL");
    if (!env || !*env)
    {
        fprintf(stderr, "set MORVEL_MYSQL_URL, e.g. mysql://user:password@127.0.0.1/mydb\n");
        return 2;
    }
    std::string url = env;

    // Connections are pooled per server, user and database across all
    // event loops. At most endpoint_params.max_connections (default 200)
    // are open at once; requests beyond wait for a free one. Settings are
    // read when the first task runs, so they are set first thing.
    WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.endpoint_params.max_connections = 32;
    WORKFLOW_library_init(&settings);

    morvel::HttpServer server;

    // The whole outcome as one JSON document: "result_set" with the rows,
    // or "errcode"/"errmsg", or "error" when the server could not be
    // reached.
    server.GET("/now", [url](const HttpReq*, HttpResp* resp) {
        resp->headers["Content-Type"] = "application/json";
        resp->MySQL(url, "SELECT NOW() AS now, VERSION() AS version");
    });

    // The document handed to the handler, which answers with what it
    // wants from it.
    server.GET("/tables", [url](const HttpReq*, HttpResp* resp) {
        resp->MySQL(url, "SHOW TABLES", [resp](morvel::Json* doc) {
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

    // A cursor over the engine's response: rows and cells one by one.
    server.GET("/add", [url](const HttpReq* req, HttpResp* resp) {
        const std::string& a = req->query("a");
        const std::string& b = req->query("b");
        if (!is_integer(a) || !is_integer(b))
        {
            resp->set_status(400);
            resp->String("a and b must be integers\n");
            return;
        }
        resp->MySQL(url, "SELECT " + a + " + " + b, [resp](protocol::MySQLResultCursor* cursor) {
            std::vector<protocol::MySQLCell> row;
            if (cursor->fetch_row(row))
                resp->String(morvel::MySQLUtil::to_string(row[0]) + "\n");
            else
                resp->String("no result\n");
        });
    });

    return serve_until_input(server, argc, argv);
}
