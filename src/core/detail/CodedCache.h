#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace morvel
{
namespace detail
{

// The coded copies of static files a compression policy made on the fly,
// so that the next requests of the same file in the same coding (HEAD and
// 304s among them) do not code it again. Keyed by the caller: a key names
// the file's path, its status (the identity entity tag) and the coding,
// so a changed file misses and its old copy ages out.
//
// Bounded in bytes; the least recently used copies go first. A reply holds
// the copy it sends until it has been written. Thread-safe: the engine's
// loops share a policy's cache.
class CodedCache
{
public:
    explicit CodedCache(size_t max_bytes);
    ~CodedCache();

    std::shared_ptr<const std::string> find(const std::string& key);
    // Keeps coded under key unless it alone is larger than the bound.
    void insert(const std::string& key, std::shared_ptr<const std::string> coded);

    size_t bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace morvel
