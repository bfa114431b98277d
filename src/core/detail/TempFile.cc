#include "core/detail/TempFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace morvel
{
namespace detail
{

namespace
{

// The read-and-write copy's buffer.
constexpr size_t k_copy_block = 64 * 1024;

// O_TMPFILE fails with these where the file system (or an older kernel)
// lacks it; any other errno is the directory's own fault and is reported.
bool tmpfile_unsupported(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// Read-and-write fallback of copy_range.
int copy_by_reading(int from, uint64_t offset, uint64_t size, int to)
{
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(size, k_copy_block)));
    while (size > 0)
    {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
        ssize_t got = pread(from, buf.data(), want, static_cast<off_t>(offset));
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
        {
            errno = EIO;
            return -1;
        }
        if (write_all(to, buf.data(), static_cast<size_t>(got)) != 0)
            return -1;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<uint64_t>(got);
    }
    return 0;
}

}  // namespace

int open_temp_file(const std::string& dir)
{
    const char* path = dir.empty() ? "." : dir.c_str();
    int fd = open(path, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0 || !tmpfile_unsupported(errno))
        return fd;
    return open_temp_file_by_name(dir);
}

int open_temp_file_by_name(const std::string& dir)
{
    std::string path = dir.empty() ? std::string(".") : dir;
    path += "/morvel-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (unlink(name.data()) != 0)
    {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = write(fd, p, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int read_range(int fd, uint64_t offset, size_t size, std::string* out)
{
    std::string work(size, '\0');
    size_t done = 0;
    while (done < size)
    {
        ssize_t n = pread(fd, &work[done], size - done, static_cast<off_t>(offset + done));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
        {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    *out = std::move(work);
    return 0;
}

int copy_range(int from, uint64_t offset, uint64_t size, int to)
{
    off_t in_off = static_cast<off_t>(offset);
    while (size > 0)
    {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, SSIZE_MAX));
        ssize_t n = copy_file_range(from, &in_off, to, nullptr, want, 0);
        if (n > 0)
        {
            size -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
        {
            errno = EIO;
            return -1;
        }
        if (errno == EINTR)
            continue;
        // Between file systems on older kernels, to a pipe or socket, or
        // where the call is missing: copy through user space.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF)
            return copy_by_reading(from, static_cast<uint64_t>(in_off), size, to);
        return -1;
    }
    return 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

}  // namespace detail
}  // namespace morvel
