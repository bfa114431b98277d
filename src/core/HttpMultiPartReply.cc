// HttpResp::String with a MultiPartEncoder: the multipart body is built in
// one heap string that the reply refers to without copying. The parameters
// go in at once; each file is read by a task on the request's series, in
// list order, and its part is added when its read completes. The last read
// queued closes the body and hands it to the reply. The server task frees
// the encoder and the string once the reply has been written.
//
// Each body's reads hold their own string: a second multipart body on the
// same response, or a series context the application sets, never mixes
// into this one.

#include "core/HttpMsg.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/ErrorCode.h"
#include "core/HttpContent.h"
#include "core/HttpDef.h"
#include "core/HttpServerTask.h"
#include "util/FileUtil.h"
#include "util/PathUtil.h"
#include "workflow/WFTaskFactory.h"
#include "workflow/Workflow.h"

namespace morvel
{

namespace
{

const std::string kContentType = "Content-Type";

// The closing delimiter, then the finished body becomes the reply's.
void close_body(const std::string& boundary, std::string* content, HttpResp* resp)
{
    content->append("\r\n--");
    content->append(boundary);
    content->append("--\r\n");
    resp->append_output_body_nocopy(content->data(), content->size());
}

// One read has completed: its part goes after those of the reads before it.
// param_idx is the number of parameters, file_idx the read's place among
// the reads queued; a part that follows anything starts with CRLF. The read
// that carries the response closes the body, whether or not it succeeded.
void add_file_part(WFFileIOTask* task, std::string* content,
                   const std::pair<std::string, std::string>& file, const std::string& boundary,
                   size_t param_idx, size_t file_idx)
{
    const std::string& path = file.second;
    long n = task->get_retval();
    if (task->get_state() != WFT_STATE_SUCCESS || n < 0)
    {
        fprintf(stderr, "Read %s Error\n", path.c_str());
    }
    else
    {
        if (param_idx != 0 || file_idx != 0)
            content->append("\r\n");
        content->append("--");
        content->append(boundary);
        content->append("\r\nContent-Disposition: form-data; name=\"");
        content->append(file.first);
        content->append("\"; filename=\"");
        content->append(PathUtil::base(path));
        content->append("\"\r\nContent-Type: ");
        content->append(ContentType::to_str_by_suffix(PathUtil::suffix(path)));
        content->append("\r\n\r\n");
        content->append(static_cast<const char*>(task->get_args()->buf), static_cast<size_t>(n));
    }

    if (task->user_data)
        close_body(boundary, content, static_cast<HttpResp*>(task->user_data));
}

}  // namespace

void HttpResp::String(MultiPartEncoder* encoder)
{
    const std::string& boundary = encoder->boundary();
    headers[kContentType] = "multipart/form-data; boundary=" + boundary;

    // The server task owns the encoder and the body from here on.
    HttpServerTask* server_task = task_of(this);
    SeriesWork* series = series_of(server_task);
    auto* content = new std::string;
    server_task->add_callback([encoder, content](HttpTask*) {
        delete encoder;
        delete content;
    });

    const MultiPartEncoder::ParamList& params = encoder->params();
    for (size_t i = 0; i < params.size(); ++i)
    {
        if (i != 0)
            content->append("\r\n");
        content->append("--");
        content->append(boundary);
        content->append("\r\nContent-Disposition: form-data; name=\"");
        content->append(params[i].first);
        content->append("\"\r\n\r\n");
        content->append(params[i].second);
    }
    const size_t param_idx = params.size();

    WFFileIOTask* last = nullptr;
    size_t file_idx = 0;
    for (const auto& file : encoder->files())
    {
        const std::string& path = file.second;
        if (!PathUtil::is_file(path))
        {
            fprintf(stderr, "[Error] Not a File : %s\n", path.c_str());
            continue;
        }
        size_t size;
        if (FileUtil::size(path, &size) != StatusOK)
        {
            fprintf(stderr, "[Error] Invalid File : %s\n", path.c_str());
            continue;
        }

        // A buffer that could not be had fails the read (EFAULT), which
        // leaves the file out like any failed read.
        void* buf = malloc(size);
        server_task->add_callback([buf](HttpTask*) { free(buf); });
        last = WFTaskFactory::create_pread_task(
            path, buf, size, 0,
            [content, &file, &boundary, param_idx, file_idx](WFFileIOTask* task) {
                add_file_part(task, content, file, boundary, param_idx, file_idx);
            });
        series->push_back(last);
        ++file_idx;
    }

    // The series starts the reads only once the step that called this (the
    // handler, or a task's callback) has ended, so the last one can still
    // be told to close the body.
    if (last)
        last->user_data = this;
    else
        close_body(boundary, content, this);
}

void HttpResp::String(MultiPartEncoder&& encoder)
{
    String(new MultiPartEncoder(encoder));
}

void HttpResp::String(const MultiPartEncoder& encoder)
{
    String(new MultiPartEncoder(encoder));
}

}  // namespace morvel
