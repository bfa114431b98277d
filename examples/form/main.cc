// Forms: URL-encoded bodies as keys and values, multipart bodies as parts
// with file names.
//
//   curl -d 'name=Ann%20Lee&city=Oslo' http://127.0.0.1:8888/form
//   curl -F name=Ann -F file=@/etc/hostname http://127.0.0.1:8888/upload
#include "../ServeUntilInput.h"
#include <morvel/util/CodeUtil.h>

using morvel::HttpReq;
using morvel::HttpResp;

int main(int argc, char** argv)
{
    morvel::HttpServer server;

    // Keys and values keep their escapes; decode where wanted.
    server.POST("/form", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& kv : req->form_kv())
            out += kv.first + " = " + morvel::CodeUtil::url_decode(kv.second) + "\n";
        resp->String(out);
    });

    // name -> (file name, content); the file name is empty for plain fields.
    server.POST("/upload", [](const HttpReq* req, HttpResp* resp) {
        std::string out;
        for (const auto& part : req->form())
        {
            out += part.first + ": ";
            if (part.second.first.empty())
                out += "field '" + part.second.second + "'\n";
            else
                out += "file " + part.second.first + ", " +
                       std::to_string(part.second.second.size()) + " bytes\n";
        }
        resp->String(out);
    });

    // The server bounds what a request (and a gzip body once inflated) may be.
    server.request_size_limit(16 << 20);
    return serve_until_input(server, argc, argv);
}
