#include "kernel/detail/FileIOTask.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"
#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

FileIOTask::FileIOTask(Op op, int fd, void *buf, size_t count, off_t offset, fio_callback_t&& cb) :
    WFFileIOTask(std::move(cb)),
    op_(op),
    by_path_(false)
{
    args = FileIOArgs{fd, buf, count, offset};
}

FileIOTask::FileIOTask(Op op, const std::string& path, void *buf, size_t count, off_t offset,
                       fio_callback_t&& cb) :
    WFFileIOTask(std::move(cb)),
    op_(op),
    by_path_(true),
    path_(path)
{
    args = FileIOArgs{-1, buf, count, offset};
}

void FileIOTask::dispatch()
{
    if (Runtime::stopping()) {
        state = WFT_STATE_ABORTED;
        subtask_done();
        return;
    }

    EventLoops& loops = EventLoops::instance();
    loop_ = EventLoops::current();
    if (!loop_)
        loop_ = &loops.next();

    int ret = BlockingPool::instance().submit([this] {
        run();
        boost::asio::post(*loop_, [this] { finish(); });
    });
    if (ret < 0) {
        state = WFT_STATE_ABORTED;
        subtask_done();
    }
}

void FileIOTask::run()
{
    // Checked before the open, so that a failing write creates no file.
    int err = 0;
    if (!args.buf && args.count > 0)
        err = EFAULT;
    else if (args.offset < 0)
        err = EINVAL;
    else if (by_path_ && path_.empty())
        err = ENOENT;
    if (err) {
        state = WFT_STATE_SYS_ERROR;
        error = err;
        return;
    }

    if (by_path_) {
        int flags = (op_ == READ ? O_RDONLY : O_WRONLY | O_CREAT) | O_CLOEXEC;
        args.fd = open(path_.c_str(), flags, 0644);
        if (args.fd < 0) {
            state = WFT_STATE_SYS_ERROR;
            error = errno;
            return;
        }
    }

    ssize_t n = op_ == READ ? pread(args.fd, args.buf, args.count, args.offset)
                            : pwrite(args.fd, args.buf, args.count, args.offset);
    err = errno;
    if (by_path_) {
        close(args.fd);
        args.fd = -1;
    }
    if (n < 0) {
        state = WFT_STATE_SYS_ERROR;
        error = err;
    } else {
        state = WFT_STATE_SUCCESS;
        error = 0;
        retval = static_cast<long>(n);
    }
}

void FileIOTask::finish()
{
    subtask_done();
}

} // namespace kernel_detail
