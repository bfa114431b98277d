#pragma once

// The bare engine server's greeting, shared by the wrk benchmark server and
// the in-process pipeline benchmark: GET /?name=Ann answered with
// "Hello Ann !" by hand, with the headers greeting_server would send.
#include <string.h>
#include <time.h>

#include <string>

#include "workflow/WFHttpServer.h"

namespace bench
{

// The Date header text, rebuilt at most once a second per thread.
inline const char *http_date()
{
    static thread_local time_t last = 0;
    static thread_local char text[64];
    time_t now = time(nullptr);
    if (now != last) {
        struct tm tm;
        gmtime_r(&now, &tm);
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    return text;
}

inline void greet(WFHttpTask *task)
{
    const char *uri = task->get_req()->get_request_uri();
    const char *name = uri ? strstr(uri, "name=") : nullptr;
    std::string body = "Hello ";
    if (name) {
        name += 5;
        body.append(name, strcspn(name, "&#"));
    } else
        body += "undefined";
    body += " !";

    protocol::HttpResponse *resp = task->get_resp();
    resp->add_header_pair("Content-Type", "text/plain");
    resp->add_header_pair("Date", http_date());
    resp->append_output_body(body);
}

} // namespace bench
