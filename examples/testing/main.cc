// The notes service on a port (app.h lists its routes):
//
//   curl -d '{"text":"milk"}' -H 'Content-Type: application/json' \
//        http://127.0.0.1:8888/notes                   -> {"id":1}
//   curl http://127.0.0.1:8888/notes/1                 -> {"id":1,"text":"milk"}
//
// app_test.cc tests the same routes without starting a server.
#include "../ServeUntilInput.h"
#include "app.h"

int main(int argc, char** argv)
{
    NoteStore store;
    morvel::HttpServer server;
    add_routes(server, store);
    return serve_until_input(server, argc, argv);
}
