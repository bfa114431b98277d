// Publishing files: a directory tree under /static and one file under its
// own path, read-only for GET, with byte ranges and conditional requests.
//
//   build/examples/static 8888 ./www
//   curl http://127.0.0.1:8888/static/index.html          -> www/index.html
//   curl -r 0-99 http://127.0.0.1:8888/static/big.bin     -> 206, first 100 bytes
//   curl -i -H 'If-None-Match: "<ETag of a reply>"' \
//        http://127.0.0.1:8888/static/index.html          -> 304 Not Modified
//   curl http://127.0.0.1:8888/favicon.ico                -> www/favicon.ico
//   curl --path-as-is http://127.0.0.1:8888/static/../x   -> 404: ".." is refused
#include <string>

#include "../ServeUntilInput.h"

int main(int argc, char** argv)
{
    // The directory to publish: the second argument, else the current one.
    const std::string root = argc > 2 ? argv[2] : ".";

    morvel::HttpServer server;

    // GET /static/<path> sends root/<path>. The root is checked here, once:
    // a missing one is reported on standard error and nothing is mounted.
    server.Static("/static", root.c_str());

    // One file under a path of its own (GET /favicon.ico only). Without
    // such a file the message says so and the directory is still served.
    server.Static("/favicon.ico", (root + "/favicon.ico").c_str());

    server.track();
    return serve_until_input(server, argc, argv);
}
