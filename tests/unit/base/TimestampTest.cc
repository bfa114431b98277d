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
