/*
 * Caches resolved endpoints by host and port for a limited time and merges simultaneous lookups of
 * one name. A caller of join gets a cached answer, waits on a lookup already running, or becomes
 * the owner who must resolve the name and call finish. finish stores a success and passes the
 * result to the waiters. One mutex guards both the entries and the running lookups, and waiters
 * are called after it is released.
 */
#include "client/detail/DnsCache.h"

#include "workflow/WFGlobal.h"
#include "workflow/WFTask.h"

namespace client_detail
{

namespace
{

constexpr size_t MaxEntries = 4096;

} // namespace

// The minimum is capped at the normal lifetime: a ttl of 60 with a ttl_min of 300 gives 60 for
// both.
DnsCache::DnsCache(unsigned ttl, unsigned ttl_min, size_t max_entries) :
    ttl_(ttl),
    ttl_min_(ttl_min < ttl ? ttl_min : ttl),
    max_entries_(max_entries)
{
}

DnsCache& DnsCache::instance()
{
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static DnsCache *cache = [] {
        const WFGlobalSettings *settings = WFGlobal::get_global_settings();
        return new DnsCache(settings->dns_ttl_default, settings->dns_ttl_min, MaxEntries);
    }();
    return *cache;
}

// Host names ignore ASCII case, so "Example.COM" with port 80 becomes "example.com:80". The 6
// reserved bytes fit the colon and five digits.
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

// The caller holds mutex_. An entry whose expiry equals now is already a miss and is erased;
// endpoints is left untouched on a miss.
bool DnsCache::get_locked(const std::string& k, Endpoints& endpoints, Clock::time_point now)
{
    auto it = entries_.find(k);
    if (it == entries_.end())
        return false;
    if (it->second.expiry <= now) {
        entries_.erase(it);
        return false;
    }
    endpoints = it->second.endpoints;
    return true;
}

void DnsCache::put_locked(std::string k, const Endpoints& endpoints, Clock::time_point now)
{
    // A lifetime of 0 turns caching off, and an empty result is not stored.
    if (ttl_.count() == 0 || endpoints.empty() || max_entries_ == 0)
        return;
    if (entries_.size() >= max_entries_) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expiry <= now)
                it = entries_.erase(it);
            else
                ++it;
        }
        // If nothing had expired, the whole cache is emptied, which keeps the size bounded without
        // tracking use.
        if (entries_.size() >= max_entries_)
            entries_.clear();
    }
    entries_[std::move(k)] = Entry{endpoints, now + ttl_};
}

bool DnsCache::get(const std::string& host, unsigned short port, Endpoints& endpoints,
                   Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return get_locked(key(host, port), endpoints, now);
}

void DnsCache::put(const std::string& host, unsigned short port, const Endpoints& endpoints,
                   Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    put_locked(key(host, port), endpoints, now);
}

void DnsCache::shorten(const std::string& host, unsigned short port, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key(host, port));
    // Only ever moves the expiry closer: with a minimum of 60 s, an entry with 300 s left drops to
    // 60, and one with 20 s left keeps its 20.
    if (it != entries_.end() && it->second.expiry > now + ttl_min_)
        it->second.expiry = now + ttl_min_;
}

DnsCache::Join DnsCache::join(const std::string& host, unsigned short port, Endpoints& endpoints,
                              Waiter waiter, Clock::time_point now)
{
    std::string k = key(host, port);
    std::lock_guard<std::mutex> lock(mutex_);
    if (get_locked(k, endpoints, now))
        return HIT;
    auto it = flights_.find(k);
    if (it != flights_.end()) {
        it->second.push_back(std::move(waiter));
        return JOINED;
    }
    // The owner's waiter is not stored, so it is not called. Until the owner calls finish, later
    // callers keep joining this lookup.
    flights_.emplace(std::move(k), std::vector<Waiter>());
    return OWNER;
}

void DnsCache::finish(const std::string& host, unsigned short port, int state, int error,
                      const Endpoints& endpoints, Clock::time_point now)
{
    std::string k = key(host, port);
    std::vector<Waiter> waiters;
    {
        // The lookup ends and its result is stored under one lock, so a concurrent join finds one
        // or the other and starts no second lookup. A failure is not cached: the next join that
        // misses becomes the owner.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = flights_.find(k);
        if (it != flights_.end()) {
            waiters.swap(it->second);
            flights_.erase(it);
        }
        if (state == WFT_STATE_SUCCESS)
            put_locked(std::move(k), endpoints, now);
    }
    // A waiter may come back to the cache (a retry that misses again).
    for (Waiter& waiter : waiters)
        waiter(state, error, endpoints);
}

// Includes expired entries that no lookup has erased yet.
size_t DnsCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t DnsCache::in_flight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flights_.size();
}

} // namespace client_detail
