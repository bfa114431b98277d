#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "workflow/WFTask.h"

namespace morvel
{

class HttpReq;
class HttpResp;

// Answers with files and saves bodies to files without blocking the
// handler: each call queues an engine file task on the request's series,
// and the reply goes out once the series has run out. Several calls in one
// handler run in their order and append to the same body.
//
// A range of up to kMemoryBodyLimit bytes is read into one block that the
// body refers to; a longer one is never held in memory: the file is opened
// where the read would run, and the body carries a region of it that the
// connection sends straight from the file (past 16 KiB, sendfile costs
// less than copying the bytes through memory). Either way the descriptor
// or the block is released after the reply has been written (or kept for
// the next reply: detail/FileCache.h).
class HttpFile
{
public:
    using FileIOArgsFunc = std::function<void(const FileIOArgs*)>;

    static constexpr size_t kMemoryBodyLimit = 16 * 1024;

    // The bytes [start, end) of the file at path. Offsets are 64-bit: a
    // negative start counts back from the end of the file, an end of -1
    // or past the end of the file means its end. Sets Content-Type (by the
    // suffix, ContentType::file_type) and Content-Range (the bytes sent),
    // then queues the read; for a HEAD request it reads nothing and sets
    // the Content-Length a GET would get instead. StatusOK once queued;
    // StatusNotFound when path is no regular file, StatusFileRangeInvalid
    // when start >= end, StatusFileReadError when start lies before the
    // file, all with the response untouched. A read that fails answers
    // Error(StatusFileReadError).
    static int send_file(const std::string& path, size_t file_start, size_t file_end,
                         HttpResp* resp);

    // The static routes' answer for the file at path: what send_file(path,
    // 0, -1) answers, plus Accept-Ranges, Last-Modified and a strong ETag,
    // and the answers a request's Range and conditional headers ask for
    // (206, 304, 412, 416); HEAD gets the same headers and no body. A
    // directory stands for its index.html: sent when the request's path
    // ends in '/', else a 301 to that path with the slash (query kept).
    // StatusOK, or StatusNotFound for no regular file (nor a directory
    // with an index.html).
    static int send_static(const std::string& path, const HttpReq* req, HttpResp* resp);

    // Replaces the whole content of the file at dst_path with content,
    // then answers: notify_msg as the body (nothing when empty), or
    // Error(StatusFileWriteError) when the open or the write failed or
    // wrote fewer bytes than content holds. func, when set, sees the
    // write's FileIOArgs first, on success and on failure; an exception
    // escaping it fails the request (HttpServerTask::application_failed).
    static void save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                          const std::string& notify_msg, const FileIOArgsFunc& func);
    static void save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                          const std::string& notify_msg, const FileIOArgsFunc& func);

    // The request's body, as req->body() gives it, replaces the content of
    // the file at dst_path, without being brought into memory: a body
    // still in memory is written from the request's own bytes, a spilled
    // identity body copied file to file in the kernel (copy_file_range),
    // a coded one decoded block by block (the last two in the compute
    // queue "morvel-save"). Then the answer is as save_file's. req is the
    // request of resp.
    static void save_body(const std::string& dst_path, const HttpReq* req, HttpResp* resp,
                          const std::string& notify_msg);

    static void save_file(const std::string& dst_path, const std::string& content, HttpResp* resp);
    static void save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                          const std::string& notify_msg);
    static void save_file(const std::string& dst_path, const std::string& content, HttpResp* resp,
                          const FileIOArgsFunc& func);
    static void save_file(const std::string& dst_path, std::string&& content, HttpResp* resp);
    static void save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                          const std::string& notify_msg);
    static void save_file(const std::string& dst_path, std::string&& content, HttpResp* resp,
                          const FileIOArgsFunc& func);
};

}  // namespace morvel
