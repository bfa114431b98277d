#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/HttpMsg.h"
#include "workflow/HttpMessage.h"

namespace morvel
{

// How HttpResp::Http(url, options) forwards a request; the shorter Http
// forms are this with defaults (see HttpResp::Http).
//
// Threads: edit_request runs inside the Http() call, on the handler's
// thread; edit_reply on the event loop that received the upstream's reply
// head. Each is called at most once per request and may be empty.
struct HttpProxyOptions
{
    // Redirects the engine follows itself (0: a 3xx reaches the client).
    int redirect_max = HttpResp::kProxyRedirectMax;
    // The largest upstream reply, header included, that is taken.
    size_t size_limit = HttpResp::kProxySizeLimit;
    // The scheme the client reached this server by, sent upstream as
    // X-Forwarded-Proto; empty (the default) is "https" for a client
    // connection over TLS, else "http". A server behind a TLS terminator
    // says "https" here.
    std::string forwarded_proto;
    // Edits the request that goes upstream once it has every forwarded
    // line and the proxy's own (X-Forwarded-For, X-Forwarded-Proto, Via):
    // lines added, changed or erased, the method or the request-URI
    // changed. client is the request as received (its request-URI already
    // the target's, see HttpResp::Http).
    std::function<void(const HttpReq* client, protocol::HttpRequest* upstream)> edit_request;
    // Edits the relayed reply before it goes to the client: its status
    // line and header lines as relayed (the upstream's, without the
    // hop-by-hop ones, plus Via). Header map entries set here replace the
    // lines of their name. Not called for the proxy's own error replies.
    std::function<void(HttpResp* reply)> edit_reply;
};

}  // namespace morvel
