#pragma once

#include <functional>
#include <string>

#include "core/HttpMsg.h"
#include "workflow/HttpMessage.h"

namespace morvel
{

class HttpServerTask;

namespace detail
{

// One proxied request (HttpResp::Http), from the call until the reply to
// the client has been written: the fetch's user data, then freed by a
// completion callback of the server task.
struct ProxyCtx
{
    // The target as fetched (scheme added) without any user:password@: it
    // goes into the error replies.
    std::string url;
    HttpServerTask* server_task;
    // The client's request asked to keep its connection.
    bool is_keep_alive;
    // HttpProxyOptions::edit_reply.
    std::function<void(HttpResp* reply)> edit_reply;
};

// The one maker of a relayed response, which holds the upstream reply its
// body points into (HttpResp's upstream_).
class ProxyRelay
{
public:
    // Makes *resp the relayed form of upstream (a complete reply), which it
    // takes over: status line, headers without the hop-by-hop ones, the
    // body framed anew (see HttpResp::Http).
    static void relay_upstream_reply(const ProxyCtx* ctx, protocol::HttpResponse&& upstream,
                                     HttpResp* resp);
};

// url without the user:password@ of its authority, every other byte kept.
std::string url_without_userinfo(const std::string& url);

}  // namespace detail
}  // namespace morvel
