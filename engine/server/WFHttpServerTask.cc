#include "workflow/WFHttpServerTask.h"

#include <stdlib.h>

#include "workflow/HttpUtil.h"
#include "workflow/WFGlobal.h"

WFHttpServerTask::WFHttpServerTask(CommService *service, process_type& proc) :
    WFServerTask(service, WFGlobal::get_scheduler(), proc)
{
}

void WFHttpServerTask::handle(int state, int error)
{
    if (state == WFT_STATE_TOREPLY)
        req_keep_alive_ = this->req.is_keep_alive();
    WFServerTask::handle(state, error);
}

CommMessageOut *WFHttpServerTask::message_out()
{
    protocol::HttpResponse *resp = &this->resp;
    CommMessageOut *out = WFServerTask::message_out();

    if (!resp->get_http_version())
        resp->set_http_version("HTTP/1.1");

    const char *code = resp->get_status_code();
    if (!code)
        protocol::HttpUtil::set_response_status(resp, 200);
    else if (!resp->get_reason_phrase())
        protocol::HttpUtil::set_response_status(resp, atoi(code));

    int status = atoi(resp->get_status_code());
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!resp->is_chunked() && !resp->has_content_length_header() && !bodiless)
    {
        // Decimal digits, written backwards from the end of buf.
        char buf[32];
        char *p = buf + sizeof buf - 1;
        *p = '\0';
        size_t size = resp->get_output_body_size();
        do
        {
            *--p = (char)('0' + size % 10);
            size /= 10;
        } while (size != 0);
        resp->add_header_pair("Content-Length", p);
    }

    bool alive = resp->has_connection_header() ? resp->is_keep_alive() : req_keep_alive_;
    if (!alive)
        this->keep_alive_timeo = 0;
    if (!resp->has_connection_header())
        resp->add_header_pair("Connection", this->keep_alive_timeo == 0 ? "close" : "Keep-Alive");

    return out;
}
