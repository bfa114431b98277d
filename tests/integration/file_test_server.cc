// The application the file end-to-end tests talk to: answers with files
// and saves request bodies. Usage:
//   file_test_server SAVE_DIR [CERT KEY]
// Serves plain HTTP on 127.0.0.1 and, when CERT and KEY are given, the
// same routes over TLS, each at a port of the system's choice ("port N" on
// standard error, plain first). Saved bodies go under SAVE_DIR. A
// character or the end of standard input stops the servers.
//
// Routes:
//   GET, HEAD /file?path=P[&start=S[&end=E]]   File(P), File(P, S), File(P, S, E)
//   POST /save?name=N                          the body saved as SAVE_DIR/N,
//                                              answered "saved N"
//   GET /file_then_remove?path=P               File(P), then P is removed
//                                              before the file task runs
//   GET /file_then_truncate?path=P&size=N      File(P), then P is cut to N
//                                              bytes after the file task ran
//                                              and before the reply is sent

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ServeUntilInput.h"
#include "core/HttpServer.h"
#include "util/PathUtil.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{

int64_t query_int(const HttpReq* req, const std::string& key)
{
    return strtoll(req->query(key).c_str(), nullptr, 10);
}

void answer_file(const HttpReq* req, HttpResp* resp)
{
    const std::string& path = req->query("path");
    if (!req->has_query("start"))
        resp->File(path);
    else if (!req->has_query("end"))
        resp->File(path, query_int(req, "start"));
    else
        resp->File(path, query_int(req, "start"), query_int(req, "end"));
}

void routes(morvel::HttpServer& server, const std::string& save_dir)
{
    server.GET("/file", answer_file);
    server.HEAD("/file", answer_file);

    server.POST("/save", [save_dir](const HttpReq* req, HttpResp* resp) {
        const std::string& name = req->query("name");
        resp->Save(morvel::PathUtil::concat_path(save_dir, name), std::move(req->body()),
                   "saved " + name);
    });

    server.GET("/file_then_remove", [](const HttpReq* req, HttpResp* resp) {
        resp->File(req->query("path"));
        unlink(req->query("path").c_str());
    });

    // The truncation is queued behind the file task on the same series, so
    // it runs after the open (or the read) and before the reply goes out.
    server.GET("/file_then_truncate", [](const HttpReq* req, HttpResp* resp, SeriesWork* series) {
        std::string path = req->query("path");
        off_t size = static_cast<off_t>(query_int(req, "size"));
        resp->File(path);
        series->push_back(WFTaskFactory::create_go_task(
            "file_test", [path, size] { (void)truncate(path.c_str(), size); }));
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4)
    {
        fprintf(stderr, "usage: file_test_server SAVE_DIR [CERT KEY]\n");
        return 2;
    }
    const std::string save_dir = argv[1];

    morvel::HttpServer server;
    routes(server, save_dir);
    if (start_and_report(server) == 0)
        return 1;
    std::vector<morvel::HttpServer*> started{&server};

    morvel::HttpServer tls_server;
    if (argc == 4)
    {
        routes(tls_server, save_dir);
        if (start_and_report(tls_server, 0, argv[2], argv[3]) == 0)
        {
            server.stop();
            return 1;
        }
        started.push_back(&tls_server);
    }
    return serve_started_until_input(started);
}
