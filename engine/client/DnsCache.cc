#include "client/detail/DnsCache.h"

#include "workflow/WFGlobal.h"

namespace {

constexpr size_t MaxEntries = 4096;

}  // namespace

DnsCache::DnsCache(unsigned ttl, unsigned ttl_min, size_t max_entries)
    : ttl_(ttl), ttl_min_(ttl_min < ttl ? ttl_min : ttl), max_entries_(max_entries)
{
}

DnsCache& DnsCache::instance()
{
    static DnsCache *cache = [] {
        const WFGlobalSettings *settings = WFGlobal::get_global_settings();
        return new DnsCache(settings->dns_ttl_default, settings->dns_ttl_min, MaxEntries);
    }();
    return *cache;
}

std::string DnsCache::key(const std::string& host, unsigned short port)
{
    std::string k;
    k.reserve(host.size() + 6);
    for (char c : host)
        k += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    k += ':';
    k += std::to_string(port);
    return k;
}

bool DnsCache::get(const std::string& host, unsigned short port, Endpoints& endpoints,
                   Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key(host, port));
    if (it == entries_.end())
        return false;
    if (it->second.expiry <= now) {
        entries_.erase(it);
        return false;
    }
    endpoints = it->second.endpoints;
    return true;
}

void DnsCache::put(const std::string& host, unsigned short port, const Endpoints& endpoints,
                   Clock::time_point now)
{
    if (ttl_.count() == 0 || endpoints.empty() || max_entries_ == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= max_entries_) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expiry <= now)
                it = entries_.erase(it);
            else
                ++it;
        }
        if (entries_.size() >= max_entries_)
            entries_.clear();
    }
    entries_[key(host, port)] = Entry{endpoints, now + ttl_};
}

void DnsCache::shorten(const std::string& host, unsigned short port, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key(host, port));
    if (it != entries_.end() && it->second.expiry > now + ttl_min_)
        it->second.expiry = now + ttl_min_;
}

size_t DnsCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
