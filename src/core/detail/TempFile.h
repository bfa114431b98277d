#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvel
{
namespace detail
{

// Unnamed temporary files for request bodies and uploaded parts too large to
// keep in memory. A file has no name from the moment it exists, so nothing
// is left behind when the process dies; it is gone when its descriptor is
// closed.
// Errors: every call returns -1 with errno set on failure (the open's or
// the I/O's own errno; EIO when a file ends before the range asked for).
// Threads: any; the calls share nothing but the descriptors given.

// A new, empty file in dir, open for reading and writing, close-on-exec:
// O_TMPFILE where the file system has it, else mkstemp and unlink at once.
// Returns the descriptor, which the caller owns.
int open_temp_file(const std::string& dir);
// The fallback alone: a new file made by mkstemp in dir (named
// "morvel-XXXXXX"), close-on-exec, unlinked before it is returned.
int open_temp_file_by_name(const std::string& dir);

// Writes all size bytes at the file's offset, across short writes and EINTR.
int write_all(int fd, const void* data, size_t size);

// Replaces out with size bytes of the file from offset; the file offset is
// not moved.
int read_range(int fd, uint64_t offset, size_t size, std::string* out);

// Copies size bytes of from, starting at offset (from's offset is not
// moved), to to's offset: in the kernel with copy_file_range, by read and
// write where that cannot copy between the two.
int copy_range(int from, uint64_t offset, uint64_t size, int to);

// Owns one descriptor and closes it when destroyed; movable only.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held, if any, and holds fd.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace detail
}  // namespace morvel
