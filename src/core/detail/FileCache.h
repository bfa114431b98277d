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

// The bytes of small files, kept while the file is unchanged, so that the
// next reply of the same file reads nothing. The caller has stat'ed the path
// for its request anyway; an entry serves only while that status still
// names the same file with the same size, modification and change times
// (the change time moves on every write and cannot be set back by hand). A
// file changed within the last second is not taken in: a write in the same
// clock tick as the read would leave the times as they were.
//
// Bounded in entry size (HttpFile::kMemoryBodyLimit), in count and in bytes;
// when full, entries make room in no particular order. Thread-safe: the
// engine's loops share one cache.
class FileCache
{
public:
    struct Entry
    {
        std::unique_ptr<char[]> bytes;
        size_t size;
    };

    static FileCache& instance();

    // The cached bytes of path if st still describes them; else null.
    std::shared_ptr<const Entry> find(const std::string& path, const struct stat& st);

    // Whether a whole-file read of a file with status st may be taken in.
    bool admits(const struct stat& st) const;
    // Takes a copy of the whole file's bytes, read while it had status st.
    void insert(const std::string& path, const struct stat& st, const void* bytes, size_t size);

    // For tests and diagnostics.
    size_t hits() const;
    size_t entries() const;
    void clear();

    static constexpr size_t kMaxBytes = 32 * 1024 * 1024;
    static constexpr size_t kMaxEntries = 4096;

private:
    FileCache();
    struct Impl;
    Impl* impl_;
};

}  // namespace detail
}  // namespace morvel
