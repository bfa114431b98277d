// Work a handler leaves to tasks on its request's series: files, saves,
// static files, timers, go tasks, a reverse proxy, push streams and
// multipart replies. The reply goes out when the last task has finished.
//
//   ./async-work 8080 /srv/www [http://127.0.0.1:9000]
//   curl http://127.0.0.1:8080/static/index.html
//   curl -d 'remember me' http://127.0.0.1:8080/note && curl http://127.0.0.1:8080/note
//   curl http://127.0.0.1:8080/later                  -> after 200 ms
//   curl -N http://127.0.0.1:8080/events &  curl 'http://127.0.0.1:8080/say?msg=hi'
//   curl http://127.0.0.1:8080/bundle                 -> multipart/form-data
//   curl http://127.0.0.1:8080/up/anything            -> the upstream's reply
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <morvel/core/HttpServer.h>
#include <workflow/WFTaskFactory.h>

using morvel::HttpReq;
using morvel::HttpResp;

namespace
{
std::mutex said_mutex;  // push callbacks of different streams run on different threads
std::string said;
}  // namespace

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    const std::string dir = argc > 2 ? argv[2] : ".";
    const std::string upstream = argc > 3 ? argv[3] : "";
    morvel::HttpServer server;

    // GET /static/<path> for the files below dir (Range, ETag, 304 ...).
    server.Static("/static", dir.c_str());

    // Save replaces the file's content, then answers "saved"; File sends it.
    const std::string note = dir + "/note.txt";
    server.POST("/note",
                [note](const HttpReq* req, HttpResp* resp) { resp->Save(note, req, "saved\n"); });
    server.GET("/note", [note](const HttpReq*, HttpResp* resp) { resp->File(note); });

    // Timers and go tasks run after the handler, one after another.
    server.GET("/later", [](const HttpReq*, HttpResp* resp) {
        resp->String("now, ");
        resp->Timer(200000u, [resp] { resp->String("200 ms later, "); });
        resp->add_task(WFTaskFactory::create_go_task("docs", [resp] { resp->String("done\n"); }));
    });

    // An open-ended chunked reply: one chunk per signal of "said".
    server.GET("/events", [](const HttpReq*, HttpResp* resp) {
        resp->add_header("Content-Type", "text/event-stream");
        resp->Push("said", [](std::string& chunk) {
            std::lock_guard<std::mutex> lock(said_mutex);
            chunk = "data: " + said + "\n\n";
        });
    });
    server.GET("/say", [](const HttpReq* req, HttpResp* resp) {
        {
            std::lock_guard<std::mutex> lock(said_mutex);
            said = req->query("msg");
        }
        int streams = WFTaskFactory::signal_by_name("said");
        resp->String("told " + std::to_string(streams) + " stream(s)\n");
    });

    // A multipart/form-data reply: the parameters, then each file read.
    server.GET("/bundle", [note](const HttpReq*, HttpResp* resp) {
        morvel::MultiPartEncoder encoder;
        encoder.add_param("kind", "bundle");
        encoder.add_file("note", note);  // left out (message on stderr) if missing
        resp->String(std::move(encoder));
    });

    // Reverse proxy: the request goes on to the upstream, its reply comes back.
    if (!upstream.empty())
        server.ROUTE(
            "/up/*",
            [upstream](const HttpReq* req, HttpResp* resp) {
                resp->Http(upstream + "/" + req->match_path());
            },
            morvel::Verb::ANY);

    if (server.start(port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    server.stop();  // also ends the open push streams
    return 0;
}
