// Request bodies under limits: the body limit (413), a whole-request
// deadline, and bodies sent chunked or compressed.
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

    // The body after chunked framing is removed and its Content-Encoding
    // undone: a bomb of a gzip body stops here. Without it a body may be
    // as large as the client likes (past 1 MiB it goes to a temporary file,
    // not memory).
    server.body_limit(1 << 20);
    // The whole request, from its first byte: a body trickled in byte by
    // byte is cut off here (peer_response_timeout alone only bounds the gap
    // between two reads).
    server.receive_timeout(30 * 1000);

    server.POST("/upload", [](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        // Chunked framing removed, gzip, deflate, br or zstd decoded.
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
