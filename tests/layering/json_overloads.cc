// Built by the header check (CMakeLists.txt beside it): a handler that
// answers with an nlohmann value compiles with the server's header and
// nlohmann's own, and no other.
#include "core/HttpServer.h"

#include <nlohmann/json.hpp>

void header_check_json_overloads(morvel::HttpServer* server)
{
    server->GET("/", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        const nlohmann::json& in = req->json<nlohmann::json>();
        resp->Json(nlohmann::json{{"in", in}, {"list", {1, 2}}});
    });
    server->GET("/own", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        morvel::Json out = req->json<morvel::Json>();
        out.push_back("key", 1);
        resp->Json(out);
    });
}
