#pragma once

#include <functional>

#include "workflow/HttpMessage.h"
#include "workflow/WFServerTask.h"

// The task of a plain WFHttpServer. It completes the reply the handler left:
// version "HTTP/1.1" when unset, status 200 when unset (and the standard
// phrase when only the code is set), Content-Length of the body when the
// reply is neither chunked nor already carries one (not for 1xx, 204 and
// 304), and a Connection header matching what happens to the connection:
// kept only if the request asked for it (HTTP/1.1 default, or Connection:
// Keep-Alive) and the handler did not say otherwise with a Connection
// header of its own.
class WFHttpServerTask : public WFServerTask<protocol::HttpRequest, protocol::HttpResponse>
{
public:
    using process_type = std::function<void (WFNetworkTask<protocol::HttpRequest,
                                                           protocol::HttpResponse> *)>;

    WFHttpServerTask(CommService *service, process_type& proc);

protected:
    void handle(int state, int error) override;
    CommMessageOut *message_out() override;

private:
    bool req_keep_alive_ = false;
};
