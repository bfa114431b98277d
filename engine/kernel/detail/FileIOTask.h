#pragma once

#include <stddef.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "workflow/WFTask.h"

namespace kernel_detail
{

// pread/pwrite by descriptor or by path (opened and closed around the one
// call), and the replacement of a file's content.
//
// A read starts at dispatch, on the dispatching thread, as far as it can
// go without waiting for a disk: the path opened with RESOLVE_CACHED (only
// if every name on it is in the kernel's lookup cache), the bytes read with
// RWF_NOWAIT (only what is in the page cache). When that covers the whole
// read the task finishes there. Otherwise the blocking pool does the rest
// (the open, or the bytes from where the inline part stopped, with the
// descriptor already opened) and the callback goes back to the loop of the
// dispatching thread (or the next loop). Writes always run on the pool.
class FileIOTask : public WFFileIOTask
{
public:
    enum Op
    {
        READ,
        WRITE,
        REPLACE // path only: a new file renamed over it, offset 0
    };

    FileIOTask(Op op, int fd, void *buf, size_t count, off_t offset, fio_callback_t&& cb);
    FileIOTask(Op op, const std::string& path, void *buf, size_t count, off_t offset,
               fio_callback_t&& cb);

protected:
    void dispatch() override;

private:
    bool read_at_dispatch(); // true: finished (state set)
    void to_pool();
    void run(); // on a pool thread
    void run_replace();
    void close_own_fd();

    Op op_;
    bool by_path_;
    size_t done_ = 0; // bytes read at dispatch
    std::string path_;
    boost::asio::io_context *loop_ = nullptr;
};

// Opens a file read-only and reads its status: at dispatch when the path's
// names are all in the lookup cache, else on the blocking pool. A task
// without a callback closes the descriptor in its done step.
class FileOpenTask : public WFFileOpenTask
{
public:
    FileOpenTask(const std::string& path, fopen_callback_t&& cb);

protected:
    void dispatch() override;
    SubTask *done() override;

private:
    void to_pool();
    void run();          // on a pool thread
    bool opened(int fd); // fstat; SUCCESS, or closes fd and fails
    void failed(int err);

    std::string path_;
    boost::asio::io_context *loop_ = nullptr;
};

} // namespace kernel_detail
