// An upload service whose memory stays bounded whatever the size of the
// uploads: no body is ever held whole.
//
//   PUT /files/NAME   streamed straight to DIR/NAME as it arrives: each
//                     piece is held while a compute thread writes it, so a
//                     slow disk slows the client down instead of filling
//                     memory; answers "stored N bytes"
//   POST /save/NAME   an ordinary route: a body over 64 KiB has spilled to
//                     an unnamed temporary file by the time the handler
//                     runs, and Save copies it file to file into DIR/NAME
//
// Both take at most 1 GiB (the route's limit; 413 beyond it, before a byte
// of the body is read when the Content-Length says so), a
// gzip/deflate/br/zstd body counted by its decoded size.
//
//   head -c 100000000 /dev/urandom > big
//   curl -T big http://127.0.0.1:8888/files/big            -> stored 100000000 bytes
//   curl --data-binary @big http://127.0.0.1:8888/save/copy -> saved
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <morvel/core/HttpServer.h>
#include <workflow/WFTaskFactory.h>

namespace
{

// One upload: the file it goes to and what has been written so far. Shared
// by the stream's callbacks and the writes in flight.
struct Upload
{
    int fd = -1;
    size_t written = 0;
    bool failed = false;

    ~Upload()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A name without '/' and not "." or "..": one file in the directory.
bool plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned short port = argc > 1 ? static_cast<unsigned short>(atoi(argv[1])) : 8888;
    std::string dir = argc > 2 ? argv[2] : ".";
    constexpr size_t kLimit = size_t(1) << 30;

    morvel::HttpServer server;
    // Bodies past 64 KiB go to a temporary file (unnamed: nothing is left
    // behind) instead of memory; at most 4 GiB of them at once, 503 beyond.
    server.body_memory_limit(64 * 1024).spill_limit(uint64_t(4) << 30);

    server.ROUTE_STREAM(
        "/files/{name}",
        [dir](const morvel::HttpReq* req, morvel::HttpResp* resp, morvel::BodyStream* stream) {
            // Runs with the header block, before the body: the answer to a
            // bad name could go out now, but the body would still be read.
            auto upload = std::make_shared<Upload>();
            const std::string& name = req->param("name");
            if (plain_name(name))
                upload->fd = open((dir + "/" + name).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (upload->fd < 0)
            {
                resp->set_status(400);
                upload->failed = true;
                return;
            }
            stream->on_piece([stream, upload](const morvel::StringPiece& piece) {
                // The hold keeps a copy of the piece and stops the
                // connection reading until the write is done.
                std::shared_ptr<morvel::BodyHold> hold = stream->hold();
                WFTaskFactory::create_go_task("upload-disk", [upload, hold] {
                    morvel::StringPiece data = hold->piece();
                    if (!upload->failed && !write_all(upload->fd, data.data(), data.size()))
                        upload->failed = true;
                    upload->written += data.size();
                    hold->resume();
                })->start();
                return 0;
            });
            // After the last write: the end handler waits for the last hold.
            stream->on_end([upload](const morvel::HttpReq*, morvel::HttpResp* resp) {
                if (upload->failed)
                    resp->set_status(500);
                else
                    resp->String("stored " + std::to_string(upload->written) + " bytes\n");
            });
        },
        morvel::Verb::PUT);
    server.set_body_limit("/files/{name}", kLimit);

    server.POST("/save/{name}", [dir](const morvel::HttpReq* req, morvel::HttpResp* resp) {
        const std::string& name = req->param("name");
        if (!plain_name(name))
        {
            resp->set_status(400);
            return;
        }
        // Not req->body(): that would read the spilled file into memory.
        resp->Save(dir + "/" + name, req, "saved\n");
    });
    server.set_body_limit("/save/{name}", kLimit);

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
