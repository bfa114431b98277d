#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "workflow/WFTask.h"

namespace kernel_detail
{

// pread/pwrite on the blocking pool, by descriptor or by path (opened and
// closed around the one call). The callback goes back to the loop of the
// dispatching thread (or the next loop).
class FileIOTask : public WFFileIOTask
{
public:
    enum Op
    {
        READ,
        WRITE
    };

    FileIOTask(Op op, int fd, void *buf, size_t count, off_t offset, fio_callback_t&& cb);
    FileIOTask(Op op, const std::string& path, void *buf, size_t count, off_t offset,
               fio_callback_t&& cb);

protected:
    void dispatch() override;

private:
    void run(); // on a pool thread
    void finish();

    Op op_;
    bool by_path_;
    std::string path_;
    boost::asio::io_context *loop_ = nullptr;
};

} // namespace kernel_detail
