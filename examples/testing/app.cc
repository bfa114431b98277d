#include "app.h"

#include <nlohmann/json.hpp>

#include <morvel/base/Json.h>
#include <morvel/core/HttpCookie.h>

using morvel::HttpReq;
using morvel::HttpResp;

int NoteStore::add(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int id = next_id_++;
    notes_[id] = text;
    return id;
}

bool NoteStore::find(int id, std::string* text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = notes_.find(id);
    if (it == notes_.end())
        return false;
    *text = it->second;
    return true;
}

bool NoteStore::remove(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_.erase(id) > 0;
}

size_t NoteStore::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_.size();
}

static void json_error(HttpResp* resp, int status, const std::string& message)
{
    resp->set_status(status);
    resp->Json(nlohmann::json{{"error", message}});
}

void add_routes(morvel::HttpServer& server, NoteStore& store)
{
    server.POST("/notes", [&store](const HttpReq* req, HttpResp* resp) {
        const nlohmann::json& in = req->json<nlohmann::json>();
        if (!in.is_object() || !in.contains("text") || !in["text"].is_string())
        {
            json_error(resp, 400, "expected {\"text\": string}");
            return;
        }
        int id = store.add(in["text"].get<std::string>());
        resp->set_status(201);
        resp->add_header("Location", "/notes/" + std::to_string(id));
        resp->Json(nlohmann::json{{"id", id}});
    });

    // Literal segments win over parameters: /notes/count is never an id.
    server.GET("/notes/count", 1, [&store](const HttpReq*, HttpResp* resp) {
        resp->Json(nlohmann::json{{"count", store.size()}});
    });

    server.GET("/notes/{id}", [&store](const HttpReq* req, HttpResp* resp) {
        int id = atoi(req->param("id").c_str());
        std::string text;
        if (!store.find(id, &text))
        {
            json_error(resp, 404, "no note " + req->param("id"));
            return;
        }
        resp->Json(nlohmann::json{{"id", id}, {"text", text}});
    });

    server.DELETE("/notes/{id}", [&store](const HttpReq* req, HttpResp* resp) {
        if (!store.remove(atoi(req->param("id").c_str())))
            json_error(resp, 404, "no note " + req->param("id"));
        else
            resp->set_status(204);
    });

    server.POST("/login", [](const HttpReq* req, HttpResp* resp) {
        const auto& form = req->form_kv();
        auto it = form.find("user");
        const std::string user = it == form.end() ? std::string() : it->second;
        if (user.empty())
        {
            json_error(resp, 400, "expected user=NAME");
            return;
        }
        resp->add_cookie(morvel::HttpCookie("user", user).set_path("/").set_http_only(true));
        resp->String("welcome " + user + "\n");
    });

    server.GET("/me", [](const HttpReq* req, HttpResp* resp) {
        const std::string& user = req->cookie("user");
        if (user.empty())
        {
            json_error(resp, 401, "not logged in");
            return;
        }
        resp->String(user + "\n");
    });
}
