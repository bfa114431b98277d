#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/Copyable.h"

namespace morvel
{

// A point in time as microseconds since 1970-01-01 00:00:00 UTC. The count
// 0 stands for no time at all (invalid()); every other count is valid.
class Timestamp : public Copyable
{
public:
    Timestamp() = default;
    Timestamp(uint64_t micro_sec_since_epoch) : micro_sec_since_epoch_(micro_sec_since_epoch) {}
    Timestamp(const Timestamp&) = default;
    Timestamp& operator=(const Timestamp&) = default;

    void swap(Timestamp& other) { std::swap(micro_sec_since_epoch_, other.micro_sec_since_epoch_); }

    uint64_t micro_sec_since_epoch() const { return micro_sec_since_epoch_; }
    bool valid() const { return micro_sec_since_epoch_ > 0; }

    // Wall-clock time (system clock), truncated to microseconds.
    static Timestamp now();
    static Timestamp invalid() { return Timestamp(); }

    // Whole seconds, ".", then the microseconds unpadded: 1000005 gives
    // "1.5", 0 gives "0.0".
    std::string to_str() const;

    // to_format_str("%Y-%m-%d %X").
    std::string to_format_str() const;
    // The whole seconds as local calendar time (reentrant conversion, safe on
    // any number of threads) written with strftime conversions through a
    // stream in the global locale. Sub-second digits are never shown.
    std::string to_format_str(const char* fmt) const;

    // The same formatting on UTC calendar time.
    std::string to_utc_format_str(const char* fmt) const;
    // HTTP date of the whole seconds, as "Date" and cookie "Expires" carry
    // it: "Tue, 15 Nov 1994 08:12:31 GMT". Day and month names are the
    // English ones whatever the global locale is.
    std::string to_http_date_str() const;

    // The instant an HTTP date names, in any of the three forms HTTP
    // accepts: "Sun, 06 Nov 1994 08:49:37 GMT" (the one to_http_date_str
    // writes), "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
    // 1994". The whole text must be one date: names in their exact case,
    // fields in range (second 60, a leap second, included; the day checked
    // against the month), nothing before or after. The day name is checked
    // for spelling only. A two-digit year is the one of this century or
    // the last that is at most 50 years ahead of now. invalid() for
    // anything else, and for an instant before 1970 that no count can hold.
    // Independent of the locale and the time zone.
    static Timestamp from_http_date_str(const std::string& text);
    static Timestamp from_http_date_str(const char* text, size_t len);

private:
    uint64_t micro_sec_since_epoch_ = 0;
};

inline bool operator==(const Timestamp& a, const Timestamp& b)
{
    return a.micro_sec_since_epoch() == b.micro_sec_since_epoch();
}
inline bool operator!=(const Timestamp& a, const Timestamp& b)
{
    return !(a == b);
}
inline bool operator<(const Timestamp& a, const Timestamp& b)
{
    return a.micro_sec_since_epoch() < b.micro_sec_since_epoch();
}

}  // namespace morvel
