#include "base/Timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <string>
#include <thread>
#include <vector>

using morvel::Timestamp;

namespace
{

// Sets TZ for the lifetime of the guard and puts the old value back.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Day and month names of a made-up language ("Mardi", "novembre", ...)
// for %a and %b and a dotted time for %X; every other conversion is the
// classic one. Only the C
// locales are installed, so this stands in for a real national locale.
class OtherNames : public std::time_put<char>
{
protected:
    iter_type do_put(iter_type out, std::ios_base& str, char_type fill, const std::tm* t,
                     char format, char modifier) const override
    {
        // clang-format off
        static const char* const days[] = {"Dimanche", "Lundi", "Mardi", "Mercredi",
                                           "Jeudi", "Vendredi", "Samedi"};
        static const char* const months[] = {"janvier", "fevrier", "mars", "avril",
                                             "mai", "juin", "juillet", "aout",
                                             "septembre", "octobre", "novembre", "decembre"};
        // clang-format on
        char time[16];
        const char* name = nullptr;
        if (format == 'X' && modifier == 0)
        {
            snprintf(time, sizeof time, "%02d.%02d.%02d", t->tm_hour, t->tm_min, t->tm_sec);
            name = time;
        }
        else if (format == 'a' && modifier == 0)
            name = days[t->tm_wday];
        else if (format == 'b' && modifier == 0)
            name = months[t->tm_mon];
        if (name == nullptr)
            return std::time_put<char>::do_put(out, str, fill, t, format, modifier);
        for (; *name != '\0'; ++name)
            *out++ = *name;
        return out;
    }
};

// Makes the classic locale with OtherNames the global one for the lifetime
// of the guard and puts the old global locale back.
class ScopedGlobalLocale
{
public:
    ScopedGlobalLocale()
        : old_(std::locale::global(std::locale(std::locale::classic(), new OtherNames)))
    {
    }
    ~ScopedGlobalLocale() { std::locale::global(old_); }

private:
    std::locale old_;
};

}  // namespace

TEST(Timestamp, ToStrLeavesMicrosecondsUnpadded)
{
    struct Case
    {
        uint64_t count;
        const char* expected;
    };
    const Case cases[] = {
        {1000005, "1.5"},
        {1500000, "1.500000"},
        {0, "0.0"},
        {999999, "0.999999"},
        {1700000000123456ull, "1700000000.123456"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(Timestamp(c.count).to_str(), c.expected);
    }
}

TEST(Timestamp, ValidityAndCopies)
{
    EXPECT_FALSE(Timestamp().valid());
    EXPECT_FALSE(Timestamp::invalid().valid());
    EXPECT_EQ(Timestamp::invalid().micro_sec_since_epoch(), 0u);
    EXPECT_TRUE(Timestamp(1).valid());

    Timestamp a(5), b(7);
    a.swap(b);
    EXPECT_EQ(a.micro_sec_since_epoch(), 7u);
    EXPECT_EQ(b.micro_sec_since_epoch(), 5u);
    Timestamp c = a;
    c = b;
    EXPECT_EQ(c.micro_sec_since_epoch(), 5u);
}

TEST(Timestamp, NowIsWallClockAndNeverDecreases)
{
    Timestamp first = Timestamp::now();
    EXPECT_GT(first.micro_sec_since_epoch(), 1600000000ull * 1000000);  // after 2020
    uint64_t last = first.micro_sec_since_epoch();
    for (int i = 0; i < 1000; ++i)
    {
        uint64_t t = Timestamp::now().micro_sec_since_epoch();
        ASSERT_GE(t, last);
        last = t;
    }
    time_t wall = time(nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(last / 1000000) - static_cast<long long>(wall)), 2);
}

TEST(Timestamp, FormatsLocalTime)
{
    struct Case
    {
        const char* tz;
        uint64_t count;
        const char* fmt;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", 0, "%Y", "1970"},
        {"JST-9", 0, "%Y", "1970"},  // east of UTC
        {"EST5", 0, "%Y", "1969"},   // west of UTC
        {"UTC0", 1709301909000000ull, nullptr, "2024-03-01 14:05:09"},
        {"JST-9", 1709301909999999ull, nullptr, "2024-03-01 23:05:09"},  // sub-seconds never shown
        {"UTC0", 784887151000000ull, "%H:%M:%S %j", "08:12:31 319"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.tz) + " " + c.expected);
        ScopedTimeZone tz(c.tz);
        Timestamp ts(c.count);
        EXPECT_EQ(c.fmt ? ts.to_format_str(c.fmt) : ts.to_format_str(), c.expected);
    }
}

TEST(Timestamp, FormatsHttpDateInUtc)
{
    ScopedTimeZone tz("EST5");  // the local zone must not matter
    struct Case
    {
        uint64_t count;
        const char* expected;
    };
    const Case cases[] = {
        {784887151000000ull, "Tue, 15 Nov 1994 08:12:31 GMT"},
        {1000000, "Thu, 01 Jan 1970 00:00:01 GMT"},
        {951782400500000ull, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {784111777000000ull, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1672531199000000ull, "Sat, 31 Dec 2022 23:59:59 GMT"},
        {253402300800000000ull, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Timestamp(c.count).to_http_date_str(), c.expected);
        EXPECT_EQ(Timestamp(c.count).to_utc_format_str("%a, %d %b %Y %H:%M:%S GMT"), c.expected);
    }
}

TEST(Timestamp, FormatFollowsGlobalLocaleButHttpDateStaysEnglish)
{
    ScopedTimeZone tz("UTC0");
    const Timestamp ts(784887151000000ull);  // Tue, 15 Nov 1994 08:12:31 GMT
    struct Case
    {
        const char* fmt;
        const char* classic;
        const char* other;
    };
    const Case cases[] = {
        {"%a %d %b %Y", "Tue 15 Nov 1994", "Mardi 15 novembre 1994"},
        {"%H:%M:%S", "08:12:31", "08:12:31"},
        {"%X", "08:12:31", "08.12.31"},
        {nullptr, "1994-11-15 08:12:31", "1994-11-15 08.12.31"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fmt ? c.fmt : "default");
        EXPECT_EQ(c.fmt ? ts.to_format_str(c.fmt) : ts.to_format_str(), c.classic);
        {
            ScopedGlobalLocale other;
            EXPECT_EQ(c.fmt ? ts.to_format_str(c.fmt) : ts.to_format_str(), c.other);
            if (c.fmt)
            {
                EXPECT_EQ(ts.to_utc_format_str(c.fmt), c.other);
            }
            // Date and cookie Expires: HTTP wants the English names.
            EXPECT_EQ(ts.to_http_date_str(), "Tue, 15 Nov 1994 08:12:31 GMT");
        }
        // The guard put the classic global locale back.
        EXPECT_EQ(c.fmt ? ts.to_format_str(c.fmt) : ts.to_format_str(), c.classic);
    }
}

TEST(Timestamp, LocalFormattingIsReentrant)
{
    ScopedTimeZone tz("JST-9");
    // Each thread formats its own instant many times; a shared conversion
    // buffer would mix the results up.
    const uint64_t base = 1709301909000000ull;
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([t, base, &wrong] {
            // Thread t formats base + t hours: 23:05:09 on March 1st, then
            // the following hours of March 2nd.
            Timestamp ts(base + static_cast<uint64_t>(t) * 3600 * 1000000);
            char expected[32];
            if (t == 0)
                snprintf(expected, sizeof expected, "2024-03-01 23:05:09");
            else
                snprintf(expected, sizeof expected, "2024-03-02 %02d:05:09", t - 1);
            for (int i = 0; i < 2000; ++i)
            {
                if (ts.to_format_str("%Y-%m-%d %H:%M:%S") != expected)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

namespace
{

// Seconds since the epoch of a UTC calendar date, from the C library (the
// parser works its own arithmetic out).
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

// The seconds a parse gave, or -1 for an invalid timestamp.
int64_t parsed_seconds(const std::string& text)
{
    Timestamp ts = Timestamp::from_http_date_str(text);
    if (!ts.valid())
        return -1;
    EXPECT_EQ(ts.micro_sec_since_epoch() % 1000000, 0u) << text;
    return static_cast<int64_t>(ts.micro_sec_since_epoch() / 1000000);
}

}  // namespace

TEST(Timestamp, ParsesTheThreeHttpDateForms)
{
    const int64_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case
    {
        const char* text;
        int64_t seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Saturday, 06-Nov-04 08:49:37 GMT", utc_seconds(2004, 11, 6, 8, 49, 37)},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Sun Nov 06 08:49:37 1994", nov6},  // the day as two digits
        // The day name is spelling only: a wrong one does not change the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 29 Feb 2024 23:59:59 GMT", utc_seconds(2024, 2, 29, 23, 59, 59)},
        {"Tue, 15 Nov 1994 08:12:31 GMT", 784887151},
        {"Mon, 01 Mar 2100 00:00:00 GMT", utc_seconds(2100, 3, 1, 0, 0, 0)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // A leap second reads as the first second of the next minute.
        {"Sat, 31 Dec 2016 23:59:60 GMT", utc_seconds(2017, 1, 1, 0, 0, 0)},
        {"Wed Dec 31 23:59:60 2016", utc_seconds(2017, 1, 1, 0, 0, 0)},
        {"Wed Jan  1 12:00:00 2020", utc_seconds(2020, 1, 1, 12, 0, 0)},
        {"Saturday, 30-Sep-00 10:20:30 GMT", utc_seconds(2000, 9, 30, 10, 20, 30)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed_seconds(c.text), c.seconds);
    }
}

TEST(Timestamp, RefusesWhatIsNoHttpDate)
{
    const std::string cases[] = {
        "",
        "x",
        "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing blank
        " Sun, 06 Nov 1994 08:49:37 GMT",  // leading blank
        "Sun, 06 Nov 1994 08:49:37 GMTx",  // trailing junk
        "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT",
        std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30),
        "Sun, 06 Nov 1994 08:49:37",  // no zone
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 +0000",
        // day and month names: case, spelling, length
        "sun, 06 Nov 1994 08:49:37 GMT",
        "SUN, 06 Nov 1994 08:49:37 GMT",
        "Snu, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 NOV 1994 08:49:37 GMT",
        "Sun, 06 Nvo 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT",  // long name, short form
        "Sun, 06-Nov-94 08:49:37 GMT",       // short name, obsolete form
        "sunday, 06-Nov-94 08:49:37 GMT",
        "Sundy, 06-Nov-94 08:49:37 GMT",
        "sun Nov  6 08:49:37 1994",
        "Sun nov  6 08:49:37 1994",
        // field widths and separators
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun,  06 Nov 1994 08:49:37 GMT",
        "Sun,06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 01994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:3 GMT",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sun, 06 Nov 1994 08:49:37  GMT",
        "Sun, 06 Nov +994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:4a:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 6-Nov-94 08:49:37 GMT",
        "Sunday, 06 Nov 94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",  // one blank before a one-digit day
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun Nov  6 08:49:37 19940",
        "Sun 06 Nov 1994 08:49:37 GMT",
        // fields out of range
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 32 Dec 1994 08:49:37 GMT",
        "Sun, 29 Feb 1900 00:00:00 GMT",  // 1900 is no leap year
        "Sun, 29 Feb 2023 00:00:00 GMT",
        "Sun, 30 Feb 2000 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 23:60:00 GMT",
        "Sun, 06 Nov 1994 23:59:61 GMT",
        "Sun, 06 Nov 1994 99:99:99 GMT",
        "Sun Nov  0 08:49:37 1994",
        // before any count can hold: the epoch itself is no time at all
        "Wed, 31 Dec 1969 23:59:59 GMT",
        "Thu, 01 Jan 1970 00:00:00 GMT",
        "Mon, 01 Jan 0001 00:00:00 GMT",
    };
    for (const std::string& text : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Timestamp::from_http_date_str(text).valid());
        EXPECT_FALSE(Timestamp::from_http_date_str(text.data(), text.size()).valid());
    }
    EXPECT_FALSE(Timestamp::from_http_date_str(nullptr, 0).valid());
}

TEST(Timestamp, TwoDigitYearsAreAtMostFiftyYearsAhead)
{
    time_t now = time(nullptr);
    struct tm tm = {};
    gmtime_r(&now, &tm);
    const int current = tm.tm_year + 1900;
    // Fifty years ahead is still ahead; fifty-one is a century back.
    const int years[] = {current, current + 1, current + 50, current - 1, current - 49};
    for (int year : years)
    {
        char text[64];
        snprintf(text, sizeof text, "Monday, 01-Mar-%02d 00:00:00 GMT", year % 100);
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed_seconds(text), utc_seconds(year, 3, 1, 0, 0, 0));
    }
}

TEST(Timestamp, HttpDatesReadBackWhatToHttpDateStrWrites)
{
    // Under a time zone west of UTC and a locale with other names: neither
    // may change what is read.
    ScopedTimeZone tz("EST5");
    ScopedGlobalLocale other;
    const uint64_t seconds[] = {
        1,         59,         86399,      86400,         784111777,     951782400,
        951868799, 1709301909, 2147483647, 2147483648ull, 4102444800ull, 253402300799ull};
    for (uint64_t s : seconds)
    {
        Timestamp ts(s * 1000000 + 654321);
        std::string text = ts.to_http_date_str();
        SCOPED_TRACE(text);
        EXPECT_EQ(Timestamp::from_http_date_str(text).micro_sec_since_epoch(), s * 1000000);
    }
}
