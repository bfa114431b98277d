#pragma once

// Real files for the file task tests, in a temporary directory: control
// over which of a file's pages are in the page cache.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

using morvel_test::TempDir;

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// n bytes that differ from page to page and within a page.
inline std::string pattern(size_t n)
{
    std::string s(n, '\0');
    unsigned x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

inline size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// How many pages of [offset, offset + len) the page cache holds (mincore
// on a mapping of the file); -1 if that cannot be found out.
inline long resident_pages(const std::string& path, size_t offset, size_t len)
{
    size_t page = page_size();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t start = offset / page * page;
    size_t span = offset + len - start;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    std::vector<unsigned char> vec((span + page - 1) / page);
    long count = -1;
    if (mincore(map, span, vec.data()) == 0) {
        count = 0;
        for (unsigned char v : vec)
            count += v & 1;
    }
    munmap(map, span);
    return count;
}

// Drops [offset, offset + len) of the file (len 0: to the end) from the
// page cache, after writing it out. True if mincore then shows none of
// those pages. Pages still being read in (readahead) cannot be dropped
// yet: it tries again, a bounded number of times. Some file systems keep
// the pages anyway.
inline bool evict(const std::string& path, size_t offset = 0, size_t len = 0)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && fsync(fd) == 0;
    size_t size = static_cast<size_t>(st.st_size);
    if (len == 0)
        len = size > offset ? size - offset : 0;
    bool gone = len == 0;
    for (int i = 0; ok && !gone && i < 100; i++) {
        if (i > 0)
            usleep(10000);
        ok = posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                           POSIX_FADV_DONTNEED) == 0;
        gone = ok && resident_pages(path, offset, len) == 0;
    }
    close(fd);
    return ok && gone;
}

// Leaves exactly the first `cached` bytes of the file in the page cache (a
// multiple of a large power of two, so that no cached folio straddles the
// boundary): all evicted, the first part read back in, what the kernel
// read ahead dropped again. False if the file system does not let go.
inline bool cache_only_first(const std::string& path, size_t cached)
{
    if (!evict(path))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buf(cached);
    bool read_in = pread(fd, buf.data(), cached, 0) == static_cast<ssize_t>(cached);
    close(fd);
    return read_in && evict(path, cached) &&
           resident_pages(path, 0, cached) == static_cast<long>(cached / page_size());
}

// Brings the whole file into the page cache.
inline void cache(const std::string& path)
{
    read_file(path);
}

// True if this kernel opens with RESOLVE_CACHED (Linux 5.12), which file
// tasks need to finish at dispatch. path must exist and be cached.
inline bool kernel_opens_cached(const std::string& path)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Number of open descriptors of the process.
inline int open_fd_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    closedir(dir);
    return n;
}
