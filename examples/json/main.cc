// JSON in and out: the request body parsed on demand (in the framework's
// Json or in nlohmann::json), replies built from either, and JSON errors.
//
//   curl -H 'Content-Type: application/json' -d '{"name":"Ann","tags":["a","b"]}'
//        http://127.0.0.1:8888/greet                -> {"greeting":"Hello Ann","tags":2}
//   curl http://127.0.0.1:8888/info                 -> {"server":"morvel","routes":[...]}
//   curl -d 'x' http://127.0.0.1:8888/greet          -> {"errmsg":"Invalid Json Syntax : ..."}
#include <nlohmann/json.hpp>

#include "../ServeUntilInput.h"
#include <morvel/base/ErrorCode.h>
#include <morvel/base/Json.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.POST("/greet", [](const HttpReq* req, HttpResp* resp) {
        // Parsed at the first call, for an application/json body only; a body
        // that does not parse gives null.
        const nlohmann::json& in = req->json<nlohmann::json>();
        if (!in.is_object() || !in.contains("name") || !in["name"].is_string())
        {
            resp->Error(morvel::StatusJsonInvalid, "expected {\"name\": string}");
            return;
        }
        nlohmann::json out;
        out["greeting"] = "Hello " + in["name"].get<std::string>();
        out["tags"] = in.contains("tags") ? in["tags"].size() : 0;
        resp->Json(out);
    });

    server.GET("/info", [](const HttpReq*, HttpResp* resp) {
        morvel::Json out;
        out.push_back("server", "morvel");
        out.push_back("routes", std::vector<std::string>{"/greet", "/info"});
        resp->Json(out);
    });

    // JSON given as text goes out byte for byte once it has been checked.
    server.GET("/raw", [](const HttpReq*, HttpResp* resp) {
        resp->Json(std::string("{ \"raw\": true }"));
    });

    return serve_until_input(server, argc, argv);
}
