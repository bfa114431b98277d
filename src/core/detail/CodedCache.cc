#include "core/detail/CodedCache.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace morvel
{
namespace detail
{

struct CodedCache::Impl
{
    using Order = std::list<std::pair<std::string, std::shared_ptr<const std::string>>>;

    size_t max_bytes;
    size_t bytes = 0;
    mutable std::mutex mutex;
    // Most recently used first.
    Order order;
    std::unordered_map<std::string, Order::iterator> index;
};

CodedCache::CodedCache(size_t max_bytes) : impl_(new Impl)
{
    impl_->max_bytes = max_bytes;
}

CodedCache::~CodedCache() = default;

std::shared_ptr<const std::string> CodedCache::find(const std::string& key)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->index.find(key);
    if (it == impl_->index.end())
        return nullptr;
    impl_->order.splice(impl_->order.begin(), impl_->order, it->second);
    return it->second->second;
}

void CodedCache::insert(const std::string& key, std::shared_ptr<const std::string> coded)
{
    size_t size = coded->size() + key.size();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (size > impl_->max_bytes || impl_->index.count(key))
        return;
    while (impl_->bytes + size > impl_->max_bytes)
    {
        auto& last = impl_->order.back();
        impl_->bytes -= last.second->size() + last.first.size();
        impl_->index.erase(last.first);
        impl_->order.pop_back();
    }
    impl_->order.emplace_front(key, std::move(coded));
    impl_->index.emplace(key, impl_->order.begin());
    impl_->bytes += size;
}

size_t CodedCache::bytes() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->bytes;
}

}  // namespace detail
}  // namespace morvel
