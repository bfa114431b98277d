/*
 * Turns a microsecond count since the epoch into text and HTTP date text back into such a count.
 * Output drops to whole seconds, breaks them into calendar fields with the reentrant C
 * conversions, then goes through a stream or, for HTTP dates, a hand-filled buffer. Input is read
 * strictly left to right by DateReader; the month index and day are then checked and turned into a
 * day count by plain arithmetic, with no time zone involved. The name tables serve both
 * directions, which keeps HTTP dates independent of the locale.
 */
#include "base/Timestamp.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    // The locale must be in place before the insertion, since std::put_time takes names and the %X
    // layout from the stream's locale.
    std::ostringstream out;
    out.imbue(loc);
    out << std::put_time(&tm, fmt);
    return out.str();
}

// Reads an HTTP date field by field; every reader advances p past what it
// took and fails (false) without a match, leaving p undefined.
class DateReader
{
public:
    DateReader(const char* text, size_t len) : p_(text), end_(text + len) {}

    bool at_end() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    // Past the end this answers '\0', so callers can test a position without checking the length
    // first.
    char peek(size_t i) const { return i < left() ? p_[i] : '\0'; }

    // A mismatch leaves p_ where it was; name() relies on that to try one candidate after another
    // at the same position.
    bool literal(const char* text)
    {
        size_t n = strlen(text);
        if (left() < n || memcmp(p_, text, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // Exactly n decimal digits.
    bool digits(size_t n, int* value)
    {
        if (left() < n)
            return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i)
        {
            // Signs and blanks are refused too, so a field such as "+6" or " 6" does not pass as
            // two digits.
            if (p_[i] < '0' || p_[i] > '9')
                return false;
            v = v * 10 + (p_[i] - '0');
        }
        p_ += n;
        *value = v;
        return true;
    }

    // One of names (case-sensitive); its index.
    template <size_t N>
    bool name(const char* const (&names)[N], int* index)
    {
        for (size_t i = 0; i < N; ++i)
        {
            if (literal(names[i]))
            {
                *index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    // "HH:MM:SS", 00:00:00 to 23:59:60.
    bool time_of_day(int* seconds)
    {
        int h, m, s;
        if (!digits(2, &h) || !literal(":") || !digits(2, &m) || !literal(":") || !digits(2, &s))
            return false;
        // Second 60 is accepted in any minute and simply carries over: 23:59:60 gives 86400, the
        // same instant as 00:00:00 of the next day.
        if (h > 23 || m > 59 || s > 60)
            return false;
        *seconds = h * 3600 + m * 60 + s;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// Starts on Monday, while tm_wday counts from Sunday; code indexing by tm_wday has to shift it.
const char* const k_day_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const k_long_day_names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                        "Friday", "Saturday", "Sunday"};
const char* const k_month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month is 0 to 11 and indexes the table unchecked, so callers must pass a valid one.
int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap_year(year) ? 29 : days[month];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (month 0 to 11), counting whole 400-year eras from March 1st of
// year 0 so that the leap day is the last day of its year.
int64_t days_from_civil(int year, int month, int day)
{
    // January and February count as months 10 and 11 of the year before. For 1970-01-01 y is 1969,
    // giving era 4 and year_of_era 369.
    int64_t y = year - (month < 2 ? 1 : 0);
    int64_t era = y / 400;
    int64_t year_of_era = y - era * 400;
    int64_t m = month < 2 ? month + 10 : month - 2;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61 and so
    // on. January 1st gives 306.
    int64_t day_of_year = (153 * m + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 is the count reached for 1970-01-01: 4 * 146097 + 135080
    // - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The two-digit year of the obsolete form as the latest year ending in
// those digits that is not more than 50 years after the current one.
int full_year(int two_digits)
{
    time_t now = time(nullptr);
    struct tm tm = {};
    gmtime_r(&now, &tm);
    int current = tm.tm_year + 1900;
    // Starts in the current century. If now is 2024, 94 becomes 2094, which is beyond 2074 and
    // drops to 1994, while 30 stays 2030.
    int year = current - current % 100 + two_digits;
    if (year > current + 50)
        year -= 100;
    return year;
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
    // By hand: the stream formatting costs more than a static file's reply
    // spends on all its other headers.
    char text[40];
    char* p = text;
    // Writes exactly two digits with a leading zero, as the fixed-width fields require.
    auto put2 = [&p](int v) {
        *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    // Maps Sunday, 0 in tm_wday, to index 6 and Monday, 1, to index 0.
    memcpy(p, k_day_names[(tm.tm_wday + 6) % 7], 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    put2(tm.tm_mday);
    *p++ = ' ';
    memcpy(p, k_month_names[tm.tm_mon], 3);
    p += 3;
    *p++ = ' ';
    long year = static_cast<long>(tm.tm_year) + 1900;
    // Two pairs yield a four-digit year, zero-padded; years outside that range are printed at
    // their natural width.
    if (year >= 0 && year <= 9999)
    {
        put2(static_cast<int>(year / 100));
        put2(static_cast<int>(year % 100));
    }
    else
        p += snprintf(p, 12, "%ld", year);
    *p++ = ' ';
    put2(tm.tm_hour);
    *p++ = ':';
    put2(tm.tm_min);
    *p++ = ':';
    put2(tm.tm_sec);
    memcpy(p, " GMT", 4);
    p += 4;
    // The buffer is not necessarily terminated, so the length comes from p.
    return std::string(text, static_cast<size_t>(p - text));
}

Timestamp Timestamp::from_http_date_str(const std::string& text)
{
    return from_http_date_str(text.data(), text.size());
}

Timestamp Timestamp::from_http_date_str(const char* text, size_t len)
{
    if (text == nullptr)
        return invalid();
    DateReader in(text, len);
    int weekday, day, month, year, seconds;
    // The fourth character tells the forms apart: "Sun,", "Sun " or a long name as in "Sund". Text
    // shorter than four characters falls to the last branch and fails on the day name there.
    if (in.peek(3) == ',')
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        if (!in.name(k_day_names, &weekday) || !in.literal(", ") || !in.digits(2, &day) ||
            !in.literal(" ") || !in.name(k_month_names, &month) || !in.literal(" ") ||
            !in.digits(4, &year) || !in.literal(" ") || !in.time_of_day(&seconds) ||
            !in.literal(" GMT"))
            return invalid();
    }
    else if (in.peek(3) == ' ')
    {
        // Sun Nov  6 08:49:37 1994: the day is two digits or a blank and one.
        if (!in.name(k_day_names, &weekday) || !in.literal(" ") ||
            !in.name(k_month_names, &month) || !in.literal(" "))
            return invalid();
        if (in.peek(0) == ' ')
        {
            if (!in.literal(" ") || !in.digits(1, &day))
                return invalid();
        }
        else if (!in.digits(2, &day))
        {
            return invalid();
        }
        if (!in.literal(" ") || !in.time_of_day(&seconds) || !in.literal(" ") ||
            !in.digits(4, &year))
            return invalid();
    }
    else
    {
        // Sunday, 06-Nov-94 08:49:37 GMT
        int two_digits;
        if (!in.name(k_long_day_names, &weekday) || !in.literal(", ") || !in.digits(2, &day) ||
            !in.literal("-") || !in.name(k_month_names, &month) || !in.literal("-") ||
            !in.digits(2, &two_digits) || !in.literal(" ") || !in.time_of_day(&seconds) ||
            !in.literal(" GMT"))
            return invalid();
        year = full_year(two_digits);
    }
    // The readers stop after the last field, so trailing text is caught here. The month came from
    // a table index, hence is in range for days_in_month.
    if (!in.at_end() || year < 1970 || day < 1 || day > days_in_month(year, month))
        return invalid();

    // Sun, 06 Nov 1994 08:49:37 is day 9075 plus 31777 seconds, or 784111777. Year 1970 or later
    // keeps the result non-negative for the unsigned cast.
    int64_t since_epoch = days_from_civil(year, month, day) * 86400 + seconds;
    return Timestamp(static_cast<uint64_t>(since_epoch) * k_micro_per_sec);
}

}  // namespace morvel
