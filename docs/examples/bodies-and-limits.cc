// Request bodies under limits: the size limit (413), a whole-request
// deadline, and bodies sent chunked or gzip-compressed.
//
//   head -c 100000 /dev/zero | curl --data-binary @- http://127.0.0.1:8080/upload
//       -> 100000 bytes
//   head -c 2000000 /dev/zero | curl -H 'Expect:' --data-binary @- http://127.0.0.1:8080/upload
//       -> 413 Request Entity Too Large, connection closed (without -H 'Expect:'
//          curl asks for 100-continue first and gets the 413 instead)
//   printf hello | gzip | curl -H 'Content-Encoding: gzip' --data-binary @- URL
//       (URL http://127.0.0.1:8080/upload)                           -> 5 bytes
#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8080;
    morvel::HttpServer server;

    // Counts start line, headers and body together, and bounds what a gzip
    // body may inflate to. Without it a body is held in memory whole,
    // whatever its size.
    server.request_size_limit(1 << 20);
    // The whole request, from its first byte: a body trickled in byte by
    // byte is cut off here (peer_response_timeout alone only bounds the gap
    // between two reads).
    server.receive_timeout(30 * 1000);

    server.POST("/upload", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        // Chunked framing removed, gzip inflated (Content-Encoding: gzip).
        const std::string& body = req->body();
        resp->String(std::to_string(body.size()) + " bytes\n");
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
