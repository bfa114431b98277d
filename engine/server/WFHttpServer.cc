/*
 * Builds the task for one HTTP session, giving it the server's handler, its keep-alive and receive
 * timeouts and its request size limit before returning it.
 */
#include "workflow/WFHttpServer.h"

#include "workflow/WFHttpServerTask.h"

template<>
CommSession *WFServer<protocol::HttpRequest, protocol::HttpResponse>::new_session(long long,
                                                                                  CommConnection *)
{
    auto *task = new WFHttpServerTask(this, this->process);
    task->set_keep_alive(this->params.keep_alive_timeout);
    task->set_receive_timeout(this->params.receive_timeout);
    task->get_req()->set_size_limit(this->params.request_size_limit);
    return task;
}
