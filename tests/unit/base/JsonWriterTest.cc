#include "base/detail/JsonWriter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "base/Json.h"

using morvel::Json;
using morvel::JsonWriter;

namespace
{

std::string written_string(std::string_view text)
{
    std::string out;
    JsonWriter(&out).string(text);
    return out;
}

std::string written_number(double value)
{
    std::string out;
    JsonWriter(&out).number(value);
    return out;
}

}  // namespace

// The writer and a tree's dump give the same bytes for the same values.
TEST(JsonWriter, StringsAsDumpWritesThem)
{
    for (int b = 1; b < 256; b++)
    {
        SCOPED_TRACE(b);
        std::string raw = "a" + std::string(1, static_cast<char>(b)) + "z";
        EXPECT_EQ(written_string(raw), Json(raw).dump());
    }
    const std::string cases[] = {
        "",
        "plain",
        "\"\\\"\\",
        "\b\f\n\r\t\x01\x1f\x7f",
        "\xc3\xbc \xe4\xb8\x96 UTF-8",
        "\xff\x80 invalid UTF-8",
        std::string("ab\0cd", 5),  // ends at the NUL, as the tree stores it
        std::string("\0", 1),
    };
    for (const std::string& raw : cases)
    {
        SCOPED_TRACE(raw);
        EXPECT_EQ(written_string(raw), Json(raw).dump());
    }
    EXPECT_EQ(written_string(std::string("ab\0cd", 5)), "\"ab\"");
}

TEST(JsonWriter, NumbersAsDumpWritesThem)
{
    const double cases[] = {
        0,
        -0.0,
        42,
        -7,
        1e18,
        9007199254740993.0,
        -9223372036854775808.0,
        9223372036854775808.0,
        18446744073709551615.0,
        0.1,
        1.0 / 3,
        2.5e-7,
        1e20,
        0.0001,
        1e-5,
        DBL_MAX,
        DBL_MIN,
        5e-324,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
    };
    for (double d : cases)
    {
        SCOPED_TRACE(d);
        EXPECT_EQ(written_number(d), Json(d).dump());
    }
    std::mt19937_64 rng(20240602);
    for (int i = 0; i < 5000; i++)
    {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        ASSERT_EQ(written_number(d), Json(d).dump()) << bits;
    }
}

TEST(JsonWriter, CommasGoBetweenMembersAndElements)
{
    std::string out = "prefix:";
    JsonWriter w(&out);
    w.begin_object();
    w.key("empty_object");
    w.begin_object();
    w.end_object();
    w.key("empty_array");
    w.begin_array();
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (int r = 0; r < 2; r++)
    {
        w.begin_array();
        w.number(r);
        w.string("x");
        w.begin_object();
        w.key("k\"");
        w.number(0.5);
        w.end_object();
        w.end_array();
    }
    w.end_array();
    w.key("last");
    w.string("");
    w.end_object();
    const std::string text = R"({"empty_object":{},"empty_array":[],)"
                             R"("rows":[[0,"x",{"k\"":0.5}],[1,"x",{"k\"":0.5}]],"last":""})";
    EXPECT_EQ(out, "prefix:" + text);
    EXPECT_EQ(Json::parse(text).dump(), text);
}
