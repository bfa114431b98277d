#pragma once

#include "workflow/HttpMessage.h"
#include "workflow/WFHttpServerTask.h"
#include "workflow/WFServer.h"
#include "workflow/WFTaskFactory.h"

// A bare HTTP server: process gets every request as a WFHttpTask whose
// reply is completed by WFHttpServerTask.
using WFHttpServer = WFServer<protocol::HttpRequest, protocol::HttpResponse>;

// Makes a WFHttpServerTask with the server's keep-alive and receive
// timeouts and request size limit.
template<>
CommSession *
WFServer<protocol::HttpRequest, protocol::HttpResponse>::new_session(long long seq,
                                                                     CommConnection *conn);
