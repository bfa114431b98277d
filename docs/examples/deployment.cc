// A server for production behind a reverse proxy: listens on loopback
// only, logs the client address the proxy passes on, answers a health
// check, and stops cleanly on SIGTERM or SIGINT.
//
//   ./deployment 8080 &
//   curl http://127.0.0.1:8080/healthz   -> ok
//   kill -TERM %1                        -> running requests finish, exit 0
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <morvel/base/Timestamp.h>
#include <morvel/core/HttpServer.h>

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;

    // Block the signals before any engine thread exists (threads inherit
    // the mask), then wait for them on this thread with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    morvel::HttpServer server;
    server.request_size_limit(1 << 20).receive_timeout(30 * 1000).keep_alive_timeout(30 * 1000);

    server.GET("/healthz",
               [](const morvel::HttpReq*, morvel::HttpResp* resp) { resp->String("ok\n"); });

    // Access log with the address the proxy saw (X-Forwarded-For).
    server.track([](morvel::HttpTask* task) {
        const morvel::HttpReq* req = task->get_req();
        const char* status = task->get_resp()->get_status_code();
        fprintf(stderr, "%s %s %s %s\n", morvel::Timestamp::now().to_format_str().c_str(),
                req->header("X-Forwarded-For").c_str(), req->get_method(), status ? status : "-");
    });

    // Loopback only: the proxy in front terminates TLS and HTTP/2.
    if (server.start("127.0.0.1", port) != 0)
    {
        perror("start");
        return 1;
    }
    fprintf(stderr, "listening on port %u; SIGTERM or SIGINT stops\n", server.listen_port());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    fprintf(stderr, "signal %d: stopping\n", sig);
    server.stop();  // closes idle connections, answers requests in progress
    return 0;
}
