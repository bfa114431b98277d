#include "core/HttpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/ErrorCode.h"
#include "core/HttpDef.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "core/detail/FileCache.h"
#include "core/detail/FileSend.h"
#include "core/detail/Guarded.h"
#include "core/detail/TempFile.h"
#include "util/PathUtil.h"
#include "workflow/WFTaskFactory.h"

namespace morvel
{

namespace
{

using detail::FileCache;

const std::string kContentType = "Content-Type";
const std::string kContentRange = "Content-Range";
const std::string kContentLength = "Content-Length";

// One save request: the bytes the write task reads in place, the body to
// answer with once they are written, and the caller's callback. Deleted by
// a completion callback of the server task, after the reply has been sent.
struct SaveFileContext
{
    std::string content;
    std::string notify_msg;
    HttpFile::FileIOArgsFunc fileio_args_func;
};

// The read of a range held in memory: what was read becomes the body (a
// short read, at the end of the file, gives the bytes that exist).
void pread_callback(WFFileIOTask* task)
{
    auto* resp = static_cast<HttpResp*>(task->user_data);
    long n = task->get_retval();
    if (task->get_state() == WFT_STATE_SUCCESS && n >= 0)
        resp->append_output_body_nocopy(task->get_args()->buf, static_cast<size_t>(n));
    else
        resp->Error(StatusFileReadError);
}

// Appends to the body, when the series reaches it, bytes of a cached file
// or a region of its cached descriptor: no read, and still a step of the
// series, so that it keeps its place among the handler's other answers.
class CachedBodyTask : public SubTask
{
public:
    CachedBodyTask(HttpResp* resp, const FileCache::Entry* entry, size_t offset, size_t size)
        : resp_(resp), entry_(entry), offset_(offset), size_(size)
    {
    }

    void dispatch() override
    {
        if (entry_->bytes)
            resp_->append_output_body_nocopy(entry_->bytes.get() + offset_, size_);
        else if (size_ > 0)
            resp_->append_output_body_file(entry_->fd, static_cast<off_t>(offset_), size_);
        subtask_done();
    }

private:
    SubTask* done() override
    {
        SeriesWork* series = series_of(this);
        delete this;
        return series->pop();
    }

    HttpResp* resp_;
    const FileCache::Entry* entry_;
    size_t offset_;
    size_t size_;
};

// The open of a range sent from the file: the body gets a region of the
// open file, which the connection sends without reading it into memory; a
// range up to the memory limit (of a larger file) is read from it into buf
// by a step put first in the series. The descriptor of a larger file is
// kept in the cache for the next replies. The file is looked at again
// through the new descriptor: one that has shrunk since send_file sends
// what is left of the range.
void open_callback(WFFileOpenTask* task, const std::string& path, HttpResp* resp, int64_t start,
                   int64_t end, void* buf)
{
    const FileOpenArgs* args = task->get_args();
    int fd = args->fd;
    if (task->get_state() != WFT_STATE_SUCCESS || fd < 0 || !S_ISREG(args->st.st_mode) || start < 0)
    {
        if (fd >= 0)
            close(fd);
        resp->Error(StatusFileReadError);
        return;
    }

    const int64_t stop = std::min<int64_t>(end, args->st.st_size);
    const size_t len = stop > start ? static_cast<size_t>(stop - start) : 0;
    std::shared_ptr<const FileCache::Entry> entry =
        FileCache::instance().insert_fd(path, args->st, fd);
    HttpServerTask* server_task = task_of(resp);
    server_task->add_callback([entry](HttpTask*) {});
    if (buf)
    {
        WFFileIOTask* read =
            WFTaskFactory::create_pread_task(entry->fd, buf, len, start, pread_callback);
        read->user_data = resp;
        series_of(server_task)->push_front(read);
    }
    else if (len > 0)
        resp->append_output_body_file(entry->fd, static_cast<off_t>(start), len);
}

// The write's outcome: a write of fewer bytes than expected (a full disk,
// a file size limit) is a failure like an open or write error.
void save_done(WFFileIOTask* task, SaveFileContext* ctx, size_t expected)
{
    long n = task->get_retval();
    bool failed =
        task->get_state() != WFT_STATE_SUCCESS || n < 0 || static_cast<size_t>(n) < expected;

    HttpServerTask* server_task = task_of(task);
    if (ctx->fileio_args_func)
        detail::run_for_request(server_task, "save callback",
                                [ctx, task] { ctx->fileio_args_func(task->get_args()); });

    HttpResp* resp = server_task->get_resp();
    if (failed)
        resp->Error(StatusFileWriteError);
    else if (!ctx->notify_msg.empty())
        resp->append_output_body_nocopy(ctx->notify_msg.data(), ctx->notify_msg.size());
}

void pwrite_callback(WFFileIOTask* task)
{
    auto* ctx = static_cast<SaveFileContext*>(task->user_data);
    save_done(task, ctx, ctx->content.size());
}

void queue_save(const std::string& dst_path, SaveFileContext* ctx, HttpResp* resp)
{
    HttpServerTask* server_task = task_of(resp);
    WFFileIOTask* task = WFTaskFactory::create_replace_task(dst_path, ctx->content.data(),
                                                            ctx->content.size(), pwrite_callback);
    series_of(server_task)->push_back(task);
    server_task->add_callback([ctx](HttpTask*) { delete ctx; });
    task->user_data = ctx;
}

// The request's body into the file at dst_path (replacing it): a spilled
// identity body copied file to file (copy_range), any other read piece by
// piece (HttpReq::read_body). 0, or -1 with errno.
int write_body(const std::string& dst_path, const HttpReq* req)
{
    detail::UniqueFd dst(open(dst_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!dst)
        return -1;
    HttpReq::BodyFile file = req->body_file();
    if (file.fd >= 0 && !req->body_coded())
        return detail::copy_range(file.fd, 0, file.size, dst.get());
    int fd = dst.get();
    return req->read_body([fd](const StringPiece& piece) {
        return detail::write_all(fd, piece.data(), piece.size());
    });
}

}  // namespace

namespace detail
{

std::string content_type_of(const std::string& path)
{
    static const std::string k_octet_stream = "application/octet-stream";
    const std::string& type = ContentType::file_type(PathUtil::suffix(path));
    return type.empty() ? k_octet_stream : type;
}

int send_file_range(const std::string& path, const struct stat& st, int64_t start, int64_t end,
                    const std::string& content_type, HttpResp* resp)
{
    const int64_t size = st.st_size;
    HttpServerTask* server_task = task_of(resp);
    // Coded by send_static or not at all: a HEAD reply, which reads no
    // file, could not say what coding a GET would get.
    server_task->take_compression();
    // The whole of an empty file is an empty body, not an invalid range.
    if (start == 0 && end == -1 && size == 0)
    {
        resp->headers[kContentType] = content_type;
        return StatusOK;
    }

    // The range of the file as it is: an end past it, or -1, is its end.
    if (end == -1 || end > size)
        end = size;
    if (start < 0)
        start += size;
    if (start < 0)
        return StatusFileReadError;
    if (start >= end)
        return StatusFileRangeInvalid;

    const size_t n = static_cast<size_t>(end - start);
    auto set_headers = [&] {
        resp->headers[kContentType] = content_type;
        resp->headers[kContentRange] = "bytes " + std::to_string(start) + "-" +
                                       std::to_string(end - 1) + "/" + std::to_string(size);
    };

    // A HEAD reply carries no body, so nothing is opened or read: the
    // Content-Length says what GET would send, counting what the body
    // already holds (or an earlier File of the same reply declared).
    if (server_task->get_req()->reply_without_body())
    {
        auto it = resp->headers.find(kContentLength);
        uint64_t before = it != resp->headers.end()
                              ? strtoull(it->second.c_str(), nullptr, 10)
                              : static_cast<uint64_t>(resp->get_output_body_size());
        set_headers();
        resp->headers[kContentLength] = std::to_string(before + n);
        return StatusOK;
    }

    SubTask* task;
    FileCache& cache = FileCache::instance();
    std::shared_ptr<const FileCache::Entry> cached = cache.find(path, st);
    const size_t from = static_cast<size_t>(start);
    void* buf = nullptr;
    if (n <= HttpFile::kMemoryBodyLimit && !(cached && cached->bytes))
    {
        buf = malloc(n);
        if (!buf)
            return StatusFileReadError;
        server_task->add_callback([buf](HttpTask*) { free(buf); });
    }

    if (cached)
    {
        server_task->add_callback([cached](HttpTask*) {});
        if (buf)
        {
            WFFileIOTask* read = WFTaskFactory::create_pread_task(
                cached->fd, buf, n, static_cast<off_t>(start), pread_callback);
            read->user_data = resp;
            task = read;
        }
        else
            task = new CachedBodyTask(resp, cached.get(), from, n);
    }
    else if (buf && size <= static_cast<int64_t>(HttpFile::kMemoryBodyLimit))
    {
        WFFileIOTask* read;
        if (start == 0 && n == static_cast<size_t>(size) && cache.admits(st))
        {
            // The whole file: what is read is kept for the next replies.
            read = WFTaskFactory::create_pread_task(path, buf, n, 0, [path, st](WFFileIOTask* t) {
                if (t->get_state() == WFT_STATE_SUCCESS && t->get_retval() == st.st_size)
                    FileCache::instance().insert(path, st, t->get_args()->buf,
                                                 static_cast<size_t>(st.st_size));
                pread_callback(t);
            });
        }
        else
            read = WFTaskFactory::create_pread_task(path, buf, n, static_cast<off_t>(start),
                                                    pread_callback);
        read->user_data = resp;
        task = read;
    }
    else
    {
        // A larger file: opened (and kept open in the cache), then sent
        // from, or read from when the range is short.
        task =
            WFTaskFactory::create_open_task(path, [path, resp, start, end, buf](WFFileOpenTask* t) {
                open_callback(t, path, resp, start, end, buf);
            });
    }
    set_headers();
    series_of(server_task)->push_back(task);
    return StatusOK;
}

}  // namespace detail

int HttpFile::send_file(const std::string& path, size_t file_start, size_t file_end, HttpResp* resp)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        detail::FileCache::instance().forget(path);
        return StatusNotFound;
    }
    return detail::send_file_range(path, st, static_cast<int64_t>(file_start),
                                   static_cast<int64_t>(file_end), detail::content_type_of(path),
                                   resp);
}

void HttpFile::save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                         const std::string& notify_msg, const FileIOArgsFunc& func)
{
    queue_save(dst_path, new SaveFileContext{content, notify_msg, func}, resp);
}

void HttpFile::save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                         const std::string& notify_msg, const FileIOArgsFunc& func)
{
    queue_save(dst_path, new SaveFileContext{std::move(content), notify_msg, func}, resp);
}

void HttpFile::save_body(const std::string& dst_path, const HttpReq* req, HttpResp* resp,
                         const std::string& notify_msg)
{
    HttpReq::BodyFile file = req->body_file();
    if (file.fd < 0 && !req->body_coded())
    {
        // In memory as it is: the write task reads the request's own bytes,
        // which live until the reply has been written.
        const std::string& body = req->body();
        auto* ctx = new SaveFileContext{std::string(), notify_msg, FileIOArgsFunc()};
        HttpServerTask* server_task = task_of(resp);
        WFFileIOTask* task = WFTaskFactory::create_replace_task(
            dst_path, body.data(), body.size(),
            [ctx, size = body.size()](WFFileIOTask* t) { save_done(t, ctx, size); });
        series_of(server_task)->push_back(task);
        server_task->add_callback([ctx](HttpTask*) { delete ctx; });
        return;
    }
    // Blocking file work, in a compute queue rather than on the event loop.
    auto* ctx = new SaveFileContext{std::string(), notify_msg, FileIOArgsFunc()};
    HttpServerTask* server_task = task_of(resp);
    server_task->add_callback([ctx](HttpTask*) { delete ctx; });
    series_of(server_task)
        ->push_back(WFTaskFactory::create_go_task("morvel-save", [dst_path, req, resp, ctx] {
            if (write_body(dst_path, req) != 0)
                resp->Error(StatusFileWriteError);
            else if (!ctx->notify_msg.empty())
                resp->append_output_body_nocopy(ctx->notify_msg.data(), ctx->notify_msg.size());
        }));
}

void HttpFile::save_file(const std::string& dst_path, const std::string& content, HttpResp* resp)
{
    save_file(dst_path, content, resp, std::string(), FileIOArgsFunc());
}

void HttpFile::save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                         const std::string& notify_msg)
{
    save_file(dst_path, content, resp, notify_msg, FileIOArgsFunc());
}

void HttpFile::save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                         const FileIOArgsFunc& func)
{
    save_file(dst_path, content, resp, std::string(), func);
}

void HttpFile::save_file(const std::string& dst_path, std::string&& content, HttpResp* resp)
{
    save_file(dst_path, std::move(content), resp, std::string(), FileIOArgsFunc());
}

void HttpFile::save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                         const std::string& notify_msg)
{
    save_file(dst_path, std::move(content), resp, notify_msg, FileIOArgsFunc());
}

void HttpFile::save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                         const FileIOArgsFunc& func)
{
    save_file(dst_path, std::move(content), resp, std::string(), func);
}

}  // namespace morvel
