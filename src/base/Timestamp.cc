#include "base/Timestamp.h"

#include <time.h>

#include <chrono>
#include <iomanip>
#include <locale>
#include <sstream>

namespace morvel
{

namespace
{

constexpr uint64_t k_micro_per_sec = 1000000;

std::string put_time(const struct tm& tm, const char* fmt, const std::locale& loc)
{
    std::ostringstream out;
    out.imbue(loc);
    out << std::put_time(&tm, fmt);
    return out.str();
}

}  // namespace

Timestamp Timestamp::now()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Timestamp(static_cast<uint64_t>(ns) / 1000);
}

std::string Timestamp::to_str() const
{
    return std::to_string(micro_sec_since_epoch_ / k_micro_per_sec) + "." +
           std::to_string(micro_sec_since_epoch_ % k_micro_per_sec);
}

std::string Timestamp::to_format_str() const
{
    return to_format_str("%Y-%m-%d %X");
}

std::string Timestamp::to_format_str(const char* fmt) const
{
    time_t seconds = static_cast<time_t>(micro_sec_since_epoch_ / k_micro_per_sec);
    struct tm tm = {};
    localtime_r(&seconds, &tm);
    return put_time(tm, fmt, std::locale());
}

std::string Timestamp::to_utc_format_str(const char* fmt) const
{
    time_t seconds = static_cast<time_t>(micro_sec_since_epoch_ / k_micro_per_sec);
    struct tm tm = {};
    gmtime_r(&seconds, &tm);
    return put_time(tm, fmt, std::locale());
}

std::string Timestamp::to_http_date_str() const
{
    time_t seconds = static_cast<time_t>(micro_sec_since_epoch_ / k_micro_per_sec);
    struct tm tm = {};
    gmtime_r(&seconds, &tm);
    return put_time(tm, "%a, %d %b %Y %H:%M:%S GMT", std::locale::classic());
}

}  // namespace morvel
