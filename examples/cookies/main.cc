// Cookies: read from the request's Cookie header, set with Set-Cookie.
//
//   curl -c jar -b jar http://127.0.0.1:8888/visit    (run it twice)
#include "../ServeUntilInput.h"
#include <morvel/core/HttpCookie.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.GET("/visit", [](const HttpReq* req, HttpResp* resp) {
        const std::string& seen = req->cookie("visits");
        int visits = seen.empty() ? 0 : std::stoi(seen);
        resp->String("visit number " + std::to_string(visits + 1) + "\n");

        morvel::HttpCookie cookie("visits", std::to_string(visits + 1));
        cookie.set_path("/").set_max_age(3600).set_http_only(true).set_same_site(
            morvel::SameSite::LAX);
        resp->add_cookie(std::move(cookie));
    });

    return serve_until_input(server, argc, argv);
}
