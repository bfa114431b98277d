#pragma once

// A small notes service, written so that its routes can be tested without
// a socket: add_routes() puts them on any server, main.cc serves them on a
// port, app_test.cc sends them requests in memory with morvel::TestClient.

#include <map>
#include <mutex>
#include <string>

#include <morvel/core/HttpServer.h>

// The notes, shared by all requests (handlers run on several threads).
class NoteStore
{
public:
    // The new note's id.
    int add(const std::string& text);
    // False when there is no note id.
    bool find(int id, std::string* text) const;
    bool remove(int id);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<int, std::string> notes_;
    int next_id_ = 1;
};

//   POST   /notes        {"text": "..."}  -> 201 {"id": N}, Location /notes/N
//   GET    /notes/{id}                    -> {"id": N, "text": "..."} or 404
//   DELETE /notes/{id}                    -> 204 or 404
//   GET    /notes/count  (compute queue)  -> {"count": N}
//   POST   /login        user=NAME (form) -> sets the cookie "user"
//   GET    /me                            -> "NAME" from the cookie, or 401
void add_routes(morvel::HttpServer& server, NoteStore& store);
