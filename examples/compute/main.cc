// Compute queues: a handler registered with a queue id runs as a task on
// the engine's compute threads (queue "morvel<id>"), so slow work does not
// hold up the thread that serves other connections. The reply is sent
// once the handler has returned.
//
//   curl 'http://127.0.0.1:8888/primes?below=100000'   -> count of primes
#include <cstdlib>

#include "../ServeUntilInput.h"

using morvel::HttpReq;
using morvel::HttpResp;

static long count_primes(long below)
{
    long count = 0;
    for (long n = 2; n < below; ++n)
    {
        bool prime = true;
        for (long d = 2; d * d <= n; ++d)
            if (n % d == 0)
            {
                prime = false;
                break;
            }
        count += prime;
    }
    return count;
}

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    server.GET("/primes", 1, [](const HttpReq* req, HttpResp* resp) {
        long below = atol(req->query("below").c_str());
        if (below <= 0 || below > 10000000)
            below = 1000;
        resp->String(std::to_string(count_primes(below)) + "\n");
    });

    return serve_until_input(server, argc, argv);
}
