#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace morvel
{
namespace detail
{

// What the file replies keep of the files they send, so that the next reply
// of the same file opens and reads less: the bytes of a small file
// (HttpFile::kMemoryBodyLimit at most), an open descriptor of a larger one.
// The caller has stat'ed the path for its request anyway, and an entry
// serves only while that status still names the same file: for bytes, with
// the same size, modification and change times (the change time moves on
// every write and cannot be set back by hand; a file changed within the
// last second is not taken in, as a write in the same clock tick as the
// read would leave the times as they were); for a descriptor, the same
// file (device and inode), whose current bytes it reads. A path found gone
// is forgotten, so a deleted file's space is not held.
//
// Bounded in bytes, in entries and in open descriptors; when full, entries
// make room in no particular order. A reply holds the entry it uses until
// it has been written. Thread-safe: the engine's loops share one cache.
class FileCache
{
public:
    struct Entry
    {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        int fd = -1;  // closed with the entry

        ~Entry();
    };

    static FileCache& instance();

    // The entry for path if st still describes it; else null.
    std::shared_ptr<const Entry> find(const std::string& path, const struct stat& st);

    // Whether a whole-file read of a file with status st may be kept.
    bool admits(const struct stat& st) const;
    // Keeps a copy of the whole file's bytes, read while it had status st.
    void insert(const std::string& path, const struct stat& st, const void* bytes, size_t size);
    // Takes over fd, open read-only on the file whose fstat is st (larger
    // than kMemoryBodyLimit), and returns its entry, kept or not.
    std::shared_ptr<const Entry> insert_fd(const std::string& path, const struct stat& st, int fd);
    void forget(const std::string& path);

    // For tests and diagnostics.
    size_t hits() const;
    size_t entries() const;
    void clear();

    static constexpr size_t kMaxBytes = 32 * 1024 * 1024;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxDescriptors = 256;

private:
    FileCache();
    struct Impl;
    Impl* impl_;
};

}  // namespace detail
}  // namespace morvel
