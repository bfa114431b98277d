// Reading a request (headers, query, cookies, JSON, forms, multipart) and
// answering (status, headers, cookies, text, JSON, gzip).
//
//   curl -b 'session=s1' 'http://127.0.0.1:8080/inspect?q=a+b'
//   curl -H 'Content-Type: application/json' -d '{"name":"Ann"}' http://127.0.0.1:8080/json
//   curl -d 'city=New%20York' http://127.0.0.1:8080/form
//   curl -F note=hi -F file=@/etc/hostname http://127.0.0.1:8080/form
//   curl --compressed http://127.0.0.1:8080/gzip
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include <morvel/base/ErrorCode.h>
#include <morvel/base/Json.h>
#include <morvel/core/HttpServer.h>
#include <morvel/util/CodeUtil.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    morvel::HttpServer server;

    server.GET("/inspect", [](const HttpReq* req, HttpResp* resp) {
        std::string out = "method " + std::string(req->get_method()) + "\n";
        out += "user-agent " + req->header("user-agent") + "\n";  // any letter case
        out += "q " + req->query("q") + "\n";                     // as sent: a+b
        out += "session " + req->cookie("session") + "\n";
        resp->set_status(200);
        resp->add_header("Cache-Control", "no-store");
        resp->add_cookie(morvel::HttpCookie("seen", "1").set_path("/").set_http_only(true));
        resp->String(std::move(out));
    });

    server.POST("/json", [](const HttpReq* req, HttpResp* resp) {
        // Parsed on first use, for a Content-Type of application/json only;
        // a body that does not parse gives null.
        const nlohmann::json& in = req->json<nlohmann::json>();
        if (!in.is_object() || !in.contains("name") || !in["name"].is_string())
        {
            resp->Error(morvel::StatusJsonInvalid, "expected {\"name\": string}");
            return;
        }
        morvel::Json out;
        out["greeting"] = "Hello " + in["name"].get<std::string>();
        out["length"] = static_cast<int>(in["name"].get<std::string>().size());
        resp->Json(out);  // Content-Type: application/json
    });

    server.POST("/form", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        // application/x-www-form-urlencoded: keys and values undecoded.
        for (const auto& kv : req->form_kv())
            out += kv.first + " = " + morvel::CodeUtil::url_decode(kv.second) + "\n";
        // multipart/form-data: name -> (file name, content).
        for (const auto& part : req->form())
            out += part.first + ": " + (part.second.first.empty() ? "field" : part.second.first) +
                   ", " + std::to_string(part.second.second.size()) + " bytes\n";
        resp->String(std::move(out));
    });

    server.GET("/gzip", [](const HttpReq*, HttpResp* resp) {
        // Before the first String: each String call is compressed on its own.
        resp->set_compress(morvel::Compress::GZIP);
        resp->String(std::string(1000, 'z') + "\n");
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
