// Redis behind HTTP routes. The server's URL comes from the environment
// variable MORVEL_REDIS_URL (default redis://127.0.0.1:6379), in the form
// redis[s]://[[user]:password@]host[:port][/dbnum]; the password and the
// database are part of it.
//
//   MORVEL_REDIS_URL=redis://:secret@127.0.0.1:6379/2 redis [PORT]
//   curl 'http://127.0.0.1:8888/set?k=greeting&v=hi'
//       -> {"status":"success","cmd":"SET","greeting":"hi"}
//   curl 'http://127.0.0.1:8888/get?k=greeting'
//       -> {"cmd":"GET","greeting":"hi","status":"success"}
//   curl http://127.0.0.1:8888/visits     -> visits: 1, visits: 2, ...
//   curl 'http://127.0.0.1:8888/stamped?k=greeting'
//       -> the GET document with the server's "served_by" added
//
// Failures come back inside the document, as {"errmsg": ...}: a server that
// is down ("system error: Connection refused"), a wrong password ("Task
// error: 3001"), a password missing ("Error reply. Need a password?\n").
//
// The engine keeps the connections to each server open for reuse, at most
// WFGlobalSettings::endpoint_params.max_connections (default 200) at once;
// requests beyond that wait for a free one. This program lowers the cap to
// 32 before anything else starts.
#include <cstdlib>
#include <string>

#include "../ServeUntilInput.h"
#include <morvel/base/Json.h>
#include <morvel/util/CodeUtil.h>
#include <workflow/WFGlobal.h>
#include <workflow/WFRedisTask.h>

using morvel::HttpReq;
using morvel::HttpResp;

static std::string arg(const HttpReq* req, const char* name)
{
    return morvel::CodeUtil::url_decode(req->query(name));
}

int main(int argc, char** argv)
{
    struct WFGlobalSettings settings = GLOBAL_SETTINGS_DEFAULT;
    settings.endpoint_params.max_connections = 32;
    WORKFLOW_library_init(&settings);

    const char* env = getenv("MORVEL_REDIS_URL");
    const std::string url = env && *env ? env : "redis://127.0.0.1:6379";

    morvel::HttpServer server;

    // The document becomes the reply.
    server.GET("/set", [url](const HttpReq* req, HttpResp* resp) {
        resp->Redis(url, "SET", {arg(req, "k"), arg(req, "v")});
    });
    server.GET("/get", [url](const HttpReq* req, HttpResp* resp) {
        resp->Redis(url, "GET", {arg(req, "k")});
    });

    // The document handed to a function, which answers with it changed.
    server.GET("/stamped", [url](const HttpReq* req, HttpResp* resp) {
        resp->Redis(url, "GET", {arg(req, "k")}, [resp](morvel::Json* js) {
            (*js)["served_by"] = "morvel";
            resp->Json(*js);
        });
    });

    // The finished engine task itself: any command, any reply type.
    server.GET("/visits", [url](const HttpReq*, HttpResp* resp) {
        resp->Redis(url, "INCR", {"visits"}, [resp](WFRedisTask* task) {
            protocol::RedisValue value;
            task->get_resp()->get_result(value);
            if (task->get_state() == WFT_STATE_SUCCESS && value.is_int())
                resp->String("visits: " + std::to_string(value.int_value()) + "\n");
            else
                resp->String("no count: " + value.string_value() + "\n");
        });
    });

    return serve_until_input(server, argc, argv);
}
