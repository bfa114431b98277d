#include "kernel/detail/FileIOTask.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <functional>
#include <string>

#include <boost/asio/post.hpp>

#include "kernel/detail/BlockingPool.h"
#include "kernel/detail/EventLoops.h"
#include "kernel/detail/Runtime.h"

// glibc has no openat2 wrapper; older kernel headers lack some names.
#if !__has_include(<linux/openat2.h>)
struct open_how
{
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#endif
#ifndef RESOLVE_CACHED
#define RESOLVE_CACHED 0x20
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

namespace kernel_detail
{

namespace
{

// Whether the kernel lets a task do its work at dispatch, learnt from the
// tries themselves: UNKNOWN until one succeeds (SUPPORTED) or the kernel
// refuses the request itself (UNSUPPORTED: never tried again in this
// process). A refusal that may come from one file rather than from the
// kernel only counts while nothing has succeeded yet.
enum Support
{
    UNKNOWN,
    SUPPORTED,
    UNSUPPORTED
};

std::atomic<int> cached_open{UNKNOWN}; // openat2 with RESOLVE_CACHED
std::atomic<int> nowait_read{UNKNOWN}; // preadv2 with RWF_NOWAIT

void learn(std::atomic<int>& what, int verdict)
{
    int expected = UNKNOWN;
    if (what.load(std::memory_order_relaxed) == UNKNOWN)
        what.compare_exchange_strong(expected, verdict, std::memory_order_relaxed);
}

// Opens path read-only if every name on it is in the kernel's lookup
// cache, so that nothing waits for a disk. O_NONBLOCK too, so that a FIFO
// or a device cannot hold the thread in open() either. Returns the
// descriptor; or -1 with *err set to the errno the task fails with (found
// from the cached names, what open() would say); or -1 with *err 0 when
// the open is for the pool.
int open_cached(const std::string& path, int *err)
{
    *err = 0;
    if (cached_open.load(std::memory_order_relaxed) == UNSUPPORTED)
        return -1;

    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_CACHED;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0) {
        learn(cached_open, SUPPORTED);
        // RESOLVE_CACHED (Linux 5.12) is younger than RWF_NOWAIT (4.14).
        learn(nowait_read, SUPPORTED);
        return fd;
    }

    switch (errno) {
    case ENOENT: // a cached negative entry
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG:
    case EMFILE:
    case ENFILE: *err = errno; break;
    case ENOSYS: cached_open.store(UNSUPPORTED, std::memory_order_relaxed); break;
    case EINVAL: // RESOLVE_CACHED unknown (Linux 5.6 to 5.11)
    case E2BIG:
    case EPERM: // openat2 filtered out
        learn(cached_open, UNSUPPORTED);
        break;
    default: break; // EAGAIN (a name not cached) and the rest: the pool's open
    }
    return -1;
}

// Reads what the page cache holds of [offset, offset + count). Returns the
// bytes read; *complete tells whether that is the whole read (count bytes,
// or up to the end of the file). The rest, errors included, is for a
// blocking pread to finish.
size_t read_cached(int fd, char *buf, size_t count, off_t offset, bool *complete)
{
    size_t got = 0;
    *complete = false;
    if (nowait_read.load(std::memory_order_relaxed) == UNSUPPORTED)
        return 0;

    // A short count is either the end of the file or the first byte not
    // cached: the next call tells them apart (0, or EAGAIN).
    do {
        struct iovec iov = {buf + got, count - got};
        ssize_t n = preadv2(fd, &iov, 1, offset + static_cast<off_t>(got), RWF_NOWAIT);
        if (n < 0) {
            if (errno == ENOSYS)
                nowait_read.store(UNSUPPORTED, std::memory_order_relaxed);
            else if (errno == EOPNOTSUPP) // an unknown flag, or a file without it
                learn(nowait_read, UNSUPPORTED);
            return got;
        }
        learn(nowait_read, SUPPORTED);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    } while (got < count);
    *complete = true;
    return got;
}

// Queues job on the blocking pool, which sends the task's finish to the
// loop of the dispatching thread (or the next loop) chosen here. False if
// the pool refused it (process exit).
bool submit_to_pool(boost::asio::io_context **loop, std::function<void()>&& job)
{
    *loop = &EventLoops::instance().here_or_next();
    return BlockingPool::instance().submit(std::move(job)) == 0;
}

} // namespace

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
        subtask_done();
        return;
    }

    // Buffered writes can wait for the journal: always on the pool.
    if (op_ == READ && read_at_dispatch()) {
        subtask_done();
        return;
    }
    to_pool();
}

bool FileIOTask::read_at_dispatch()
{
    if (by_path_) {
        int err;
        args.fd = open_cached(path_, &err);
        if (args.fd < 0) {
            if (!err)
                return false;
            state = WFT_STATE_SYS_ERROR;
            error = err;
            return true;
        }
    }

    // Opened O_NONBLOCK, the descriptor stays so for the pool's pread:
    // regular files ignore it, and FIFOs and ttys, whose reads would
    // block, cannot be pread at all.
    bool complete;
    done_ = read_cached(args.fd, static_cast<char *>(args.buf), args.count, args.offset, &complete);
    if (!complete)
        return false;
    close_own_fd();
    state = WFT_STATE_SUCCESS;
    error = 0;
    retval = static_cast<long>(done_);
    return true;
}

void FileIOTask::to_pool()
{
    bool queued = submit_to_pool(&loop_, [this] {
        run();
        boost::asio::post(*loop_, [this] { subtask_done(); });
    });
    if (!queued) {
        close_own_fd();
        state = WFT_STATE_ABORTED;
        subtask_done();
    }
}

// A file in path's directory under a name no other file has (O_EXCL), for
// the new content; *temp gets its path. Mode 0644 under the umask, or the
// mode of the file path names now, as a write in place would have kept.
static int open_replacement(const std::string& path, std::string *temp)
{
    static std::atomic<uint64_t> serial{0};
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // Room for the decoration within a name's 255 bytes.
    std::string prefix = path.substr(0, base) + "." + path.substr(base, 200) + ".";
    struct stat st;
    bool keep_mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    for (int attempt = 0; attempt < 64; attempt++) {
        uint64_t n = serial.fetch_add(1, std::memory_order_relaxed);
        char tail[64];
        snprintf(tail, sizeof tail, "%lx-%llx.tmp", static_cast<long>(getpid()),
                 static_cast<unsigned long long>(n));
        *temp = prefix + tail;
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (keep_mode)
                (void)fchmod(fd, st.st_mode & 07777);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The new content goes to a file of its own, renamed over path once all of
// it is written: a reader, or another replacement running at the same
// time, sees the old file or one whole new one, never a mix, and the last
// rename wins. A failure, or a short write (a full disk, a file size
// limit), leaves path as it was and removes the temporary file.
void FileIOTask::run_replace()
{
    std::string temp;
    int fd = open_replacement(path_, &temp);
    if (fd < 0) {
        state = WFT_STATE_SYS_ERROR;
        error = errno;
        return;
    }

    const char *buf = static_cast<const char *>(args.buf);
    size_t written = 0;
    int err = 0;
    while (written < args.count) {
        ssize_t n = pwrite(fd, buf + written, args.count - written, static_cast<off_t>(written));
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && !err && written == args.count)
        err = errno;
    if (written == args.count && !err && rename(temp.c_str(), path_.c_str()) != 0)
        err = errno;
    bool replaced = written == args.count && !err;
    if (!replaced)
        unlink(temp.c_str());

    if (err && (written == 0 || written == args.count)) {
        state = WFT_STATE_SYS_ERROR;
        error = err;
    } else {
        state = WFT_STATE_SUCCESS;
        error = 0;
        retval = static_cast<long>(written);
    }
}

void FileIOTask::run()
{
    if (op_ == REPLACE) {
        run_replace();
        return;
    }
    if (by_path_ && args.fd < 0) {
        int flags = op_ == READ ? O_RDONLY : O_WRONLY | O_CREAT;
        args.fd = open(path_.c_str(), flags | O_CLOEXEC, 0644);
        if (args.fd < 0) {
            state = WFT_STATE_SYS_ERROR;
            error = errno;
            return;
        }
    }

    // The rest of a read begun at dispatch: what one pread of the whole
    // would have given.
    char *buf = static_cast<char *>(args.buf) + done_;
    size_t count = args.count - done_;
    off_t offset = args.offset + static_cast<off_t>(done_);
    ssize_t n =
        op_ == READ ? pread(args.fd, buf, count, offset) : pwrite(args.fd, buf, count, offset);
    int err = errno;
    close_own_fd();
    if (n < 0 && done_ == 0) {
        state = WFT_STATE_SYS_ERROR;
        error = err;
    } else {
        state = WFT_STATE_SUCCESS;
        error = 0;
        retval = static_cast<long>(done_ + (n > 0 ? static_cast<size_t>(n) : 0));
    }
}

void FileIOTask::close_own_fd()
{
    if (by_path_ && args.fd >= 0) {
        close(args.fd);
        args.fd = -1;
    }
}

FileOpenTask::FileOpenTask(const std::string& path, fopen_callback_t&& cb) :
    WFFileOpenTask(std::move(cb)),
    path_(path)
{
    args.fd = -1;
}

void FileOpenTask::dispatch()
{
    if (Runtime::stopping()) {
        state = WFT_STATE_ABORTED;
        subtask_done();
        return;
    }
    if (path_.empty()) {
        state = WFT_STATE_SYS_ERROR;
        error = ENOENT;
        subtask_done();
        return;
    }

    int err;
    int fd = open_cached(path_, &err);
    if (fd < 0 && !err) {
        to_pool();
        return;
    }
    if (fd < 0) {
        failed(err);
    } else if (opened(fd)) {
        // fstat has read the inode the open brought in: no disk. A FIFO or
        // a device is made blocking again, as open() leaves it; O_NONBLOCK
        // changes nothing for regular files and directories.
        mode_t mode = args.st.st_mode;
        if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode))
            fcntl(fd, F_SETFL, 0);
    }
    subtask_done();
}

SubTask *FileOpenTask::done()
{
    // Without a callback nobody takes the descriptor.
    if (!callback && args.fd >= 0) {
        close(args.fd);
        args.fd = -1;
    }
    return WFFileOpenTask::done();
}

void FileOpenTask::to_pool()
{
    bool queued = submit_to_pool(&loop_, [this] {
        run();
        boost::asio::post(*loop_, [this] { subtask_done(); });
    });
    if (!queued) {
        state = WFT_STATE_ABORTED;
        subtask_done();
    }
}

void FileOpenTask::run()
{
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failed(errno);
    else
        opened(fd);
}

bool FileOpenTask::opened(int fd)
{
    if (fstat(fd, &args.st) < 0) {
        int err = errno;
        close(fd);
        args.st = {};
        failed(err);
        return false;
    }
    args.fd = fd;
    retval = fd;
    state = WFT_STATE_SUCCESS;
    error = 0;
    return true;
}

void FileOpenTask::failed(int err)
{
    args.fd = -1;
    state = WFT_STATE_SYS_ERROR;
    error = err;
}

} // namespace kernel_detail
