/*
 * Keeps copies of file contents in memory, keyed by path and checked against the caller's stat
 * result on each lookup. A path hashes to one shard, whose mutex guards both its map and its byte
 * count. A lookup with a differing version drops the entry, and the caller is then expected to
 * read the file and offer the bytes to insert. Entries are shared, so a reply can go on using one
 * that has left the cache.
 */
#include "core/detail/FileCache.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/HttpFile.h"

namespace morvel
{
namespace detail
{

namespace
{

// What identifies one version of a file's bytes.
struct Version
{
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
};

Version version_of(const struct stat& st)
{
    return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_version(const Version& a, const Version& b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// The entry is never null: insert is the one place that fills a slot, so the other methods
// dereference it unchecked.
struct Slot
{
    Version version;
    std::shared_ptr<const FileCache::Entry> entry;
};

// Shards keep the loops from queueing on one lock.
constexpr size_t kShards = 16;

struct Shard
{
    std::mutex mutex;
    std::unordered_map<std::string, Slot> slots;
    // Sum of the sizes of all entries in slots; each insertion or removal must adjust it under the
    // same lock.
    size_t bytes = 0;
};

}  // namespace

struct FileCache::Impl
{
    Shard shards[kShards];
    // Atomic because threads holding different shard locks add to it at once.
    std::atomic<size_t> hits{0};

    Shard& shard_of(const std::string& path)
    {
        return shards[std::hash<std::string>()(path) % kShards];
    }
};

FileCache& FileCache::instance()
{
    // Never destroyed: replies still in flight at exit may hold entries.
    static FileCache* cache = new FileCache();
    return *cache;
}

FileCache::FileCache() : impl_(new Impl())
{
}

std::shared_ptr<const FileCache::Entry> FileCache::find(const std::string& path,
                                                        const struct stat& st)
{
    Shard& shard = impl_->shard_of(path);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.slots.find(path);
    if (it == shard.slots.end())
        return nullptr;
    if (!same_version(it->second.version, version_of(st)))
    {
        // The size must be taken off before erase, which invalidates the iterator.
        shard.bytes -= it->second.entry->size;
        shard.slots.erase(it);
        return nullptr;
    }
    impl_->hits.fetch_add(1, std::memory_order_relaxed);
    return it->second.entry;
}

bool FileCache::admits(const struct stat& st) const
{
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > HttpFile::kMemoryBodyLimit)
        return false;
    // Changed in the last second (or in the future): its times may not move
    // on the next write.
    return st.st_ctim.tv_sec < time(nullptr) - 1;
}

void FileCache::insert(const std::string& path, const struct stat& st, const void* bytes,
                       size_t size)
{
    if (!admits(st) || size != static_cast<size_t>(st.st_size))
        return;
    // The copy is made before locking, so that other threads do not wait for the memcpy.
    auto entry = std::make_shared<Entry>();
    entry->bytes.reset(new char[size]);
    memcpy(entry->bytes.get(), bytes, size);
    entry->size = size;

    Shard& shard = impl_->shard_of(path);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.slots.find(path);
    // Two threads may miss on one path and both insert. The old slot has to go first, as emplace
    // would leave it in place and the byte count would be wrong.
    if (it != shard.slots.end())
    {
        shard.bytes -= it->second.entry->size;
        shard.slots.erase(it);
    }
    // Room for it, in this shard's part of the bounds.
    while (!shard.slots.empty() && (shard.bytes + size > kMaxBytes / kShards ||
                                    shard.slots.size() + 1 > kMaxEntries / kShards))
    {
        // A shard's part is 2 MiB (32 MiB / 16) and 256 entries (4096 / 16). The loop also ends on
        // an empty shard.
        auto victim = shard.slots.begin();
        shard.bytes -= victim->second.entry->size;
        shard.slots.erase(victim);
    }
    shard.bytes += size;
    shard.slots.emplace(path, Slot{version_of(st), std::move(entry)});
}

size_t FileCache::hits() const
{
    return impl_->hits.load(std::memory_order_relaxed);
}

// Shards are locked one after another, so under concurrent use the sum may match no single moment.
size_t FileCache::entries() const
{
    size_t n = 0;
    for (Shard& shard : impl_->shards)
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        n += shard.slots.size();
    }
    return n;
}

// The hit count is left as it is.
void FileCache::clear()
{
    for (Shard& shard : impl_->shards)
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.slots.clear();
        shard.bytes = 0;
    }
}

}  // namespace detail
}  // namespace morvel
