/*
 * Copies a message's headers into a case-insensitive index in the constructor, so later changes to
 * the message do not show here. Names are lowercased both when stored and in lookup(), which the
 * getters share. Entries keep the order of first appearance and are searched linearly.
 */
#include "workflow/HttpUtil.h"

#include <algorithm>

#include "protocol/detail/HttpText.h"

namespace protocol
{

namespace
{

std::string lowered(const std::string& s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), http_text::lower);
    return out;
}

} // namespace

HttpHeaderMap::HttpHeaderMap(const HttpMessage *message)
{
    HttpHeaderCursor cursor(message);
    std::string name;
    std::string value;
    while (cursor.next(name, value)) {
        std::string key = lowered(name);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&key](const auto& e) { return e.first == key; });
        if (it == entries_.end()) {
            entries_.emplace_back(std::move(key), std::vector<std::string>());
            // emplace_back may have moved the entries, so the iterator is taken anew.
            it = entries_.end() - 1;
        }
        // A new entry gets its first value at once, so no list is empty and front() in the getters
        // has something to return.
        it->second.push_back(value);
    }
}

const std::vector<std::string> *HttpHeaderMap::lookup(const std::string& key) const
{
    std::string k = lowered(key);
    for (const auto& e : entries_) {
        if (e.first == k)
            return &e.second;
    }
    return nullptr;
}

bool HttpHeaderMap::key_exists(const std::string& key) const
{
    return lookup(key) != nullptr;
}

std::string HttpHeaderMap::get(const std::string& key) const
{
    const auto *values = lookup(key);
    // A missing header looks like an empty value here; the bool overload tells them apart.
    return values ? values->front() : std::string();
}

bool HttpHeaderMap::get(const std::string& key, std::string& value) const
{
    const auto *values = lookup(key);
    if (!values)
        return false;
    value = values->front();
    return true;
}

std::vector<std::string> HttpHeaderMap::get_strict(const std::string& key) const
{
    const auto *values = lookup(key);
    return values ? *values : std::vector<std::string>();
}

bool HttpHeaderMap::get_strict(const std::string& key, std::vector<std::string>& values) const
{
    const auto *found = lookup(key);
    if (!found)
        return false;
    values = *found;
    return true;
}

} // namespace protocol
