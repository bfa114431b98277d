#include "base/Json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"

using morvel::Json;

namespace
{

// A file with content, removed at the end of the test with its directory.
struct TempFile
{
    morvel_test::TempDir dir;
    std::string path;
    explicit TempFile(const std::string& content) : path(dir.write("doc.json", content))
    {
        EXPECT_FALSE(path.empty());
    }
};

}  // namespace

// ---- value model -----------------------------------------------------------

TEST(Json, ConstructorsMakeOwningRoots)
{
    struct Case
    {
        const char* what;
        Json value;
        const char* type_str;
        const char* text;
    };
    // A lone const char* becomes a string, so "{}" dumps with quotes; the second argument true
    // asks for parsing instead. Numbers are held with double precision: 18446744073709551615 is
    // 2^64 - 1, which rounds to 2^64 and prints as 1.8446744073709552e+19.
    const Case cases[] = {
        {"default", Json(), "null", "null"},
        {"nullptr", Json(nullptr), "null", "null"},
        {"std::string", Json(std::string("a\"b")), "string", "\"a\\\"b\""},
        {"const char* is not parsed", Json("{}"), "string", "\"{}\""},
        {"int", Json(5), "number", "5"},
        {"double", Json(2.5), "number", "2.5"},
        {"unsigned long long", Json(18446744073709551615ULL), "number", "1.8446744073709552e+19"},
        {"float", Json(0.5f), "number", "0.5"},
        {"true", Json(true), "true", "true"},
        {"false", Json(false), "false", "false"},
        {"object", Json(Json::JsonType::Object), "object", "{}"},
        {"array", Json(Json::JsonType::Array), "array", "[]"},
        {"parsed", Json("[1,{\"a\":null}]", true), "array", "[1,{\"a\":null}]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.value.is_valid());
        EXPECT_TRUE(c.value.is_root());
        EXPECT_EQ(c.value.type_str(), c.type_str);
        EXPECT_EQ(c.value.dump(), c.text);
    }
}

// size() counts members or elements for containers and is 1 for any scalar, null included. empty()
// is not the same as size() == 0: null has size 1 and is empty, while the empty string has size 1
// and is not. Members with equal names count separately, so {"a":1,"a":2} has size 2.
TEST(Json, SizeAndEmptyFollowTheKind)
{
    struct Case
    {
        const char* text;
        size_t size;
        bool empty;
    };
    // clang-format off
    const Case cases[] = {
        {"null", 1, true},        {"\"\"", 1, false},     {"0", 1, false},
        {"true", 1, false},       {"false", 1, false},    {"{}", 0, true},
        {"[]", 0, true},          {"{\"a\":1,\"a\":2}", 2, false},
        {"[null,null,null]", 3, false},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Json j = Json::parse(c.text);
        ASSERT_TRUE(j.is_valid());
        EXPECT_EQ(j.size(), c.size);
        EXPECT_EQ(j.empty(), c.empty);
    }
}

TEST(Json, KindQueries)
{
    struct Case
    {
        const char* text;
        // The numeric codes run from 1 to 7. true and false have codes of their own, 5 and 6, and
        // is_boolean() covers both.
        int type;
        const char* type_str;
        bool null, number, boolean, object, array, string;
    };
    const Case cases[] = {
        {"\"s\"", 1, "string", false, false, false, false, false, true},
        {"1.5", 2, "number", false, true, false, false, false, false},
        {"{}", 3, "object", false, false, false, true, false, false},
        {"[]", 4, "array", false, false, false, false, true, false},
        {"true", 5, "true", false, false, true, false, false, false},
        {"false", 6, "false", false, false, true, false, false, false},
        {"null", 7, "null", true, false, false, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Json j = Json::parse(c.text);
        EXPECT_EQ(j.type(), c.type);
        EXPECT_EQ(j.type_str(), c.type_str);
        EXPECT_EQ(j.is_null(), c.null);
        EXPECT_EQ(j.is_number(), c.number);
        EXPECT_EQ(j.is_boolean(), c.boolean);
        EXPECT_EQ(j.is_object(), c.object);
        EXPECT_EQ(j.is_array(), c.array);
        EXPECT_EQ(j.is_string(), c.string);
    }
}

// An invalid value accepts the whole interface without effect: queries give empty answers, lookups
// give null, and mutations are ignored. Callers therefore have to ask is_valid() to tell a failed
// parse from a document that is simply null.
TEST(Json, FailedParseIsInvalidAndHarmless)
{
    // Besides truncated texts, these cover a trailing comma, a leading zero, a raw control byte
    // inside a string, a second value after a complete one, and single quotes.
    const char* bad[] = {"{", "", "[1,]", "{\"a\"}", "01", "nul", "\"\x01\"", "1 2", "'a'"};
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        Json j = Json::parse(text);
        EXPECT_FALSE(j.is_valid());
        EXPECT_EQ(j.dump(), "");
        EXPECT_EQ(j.dump(2), "");
        EXPECT_EQ(j.type_str(), "unknown");
        EXPECT_EQ(j.size(), 0u);
        EXPECT_TRUE(j.empty());
        EXPECT_FALSE(j.has("a"));
        EXPECT_TRUE(j["a"].is_null());
        EXPECT_TRUE(j[0].is_null());
        // Unlike a null root, an invalid value does not turn into an array or object when
        // something is pushed; it is still invalid after all five calls.
        j.push_back(1);
        j.push_back("k", 1);
        j.erase(0);
        j.erase("a");
        j.clear();
        EXPECT_FALSE(j.is_valid());
        EXPECT_EQ(j.begin(), j.end());
        // Copying keeps the invalid state instead of turning it into null.
        Json copy(j);
        EXPECT_FALSE(copy.is_valid());
        j = Json(3);  // assignment gives it a value again
        EXPECT_EQ(j.dump(), "3");
    }
}

TEST(Json, ParseNestingLimit)
{
    // The limit is on containers open at the same time: 1024 nested arrays parse, and one more
    // level makes the whole parse fail.
    std::string ok(1024, '[');
    ok += std::string(1024, ']');
    EXPECT_TRUE(Json::parse(ok).is_valid());
    std::string deep(1025, '[');
    deep += std::string(1025, ']');
    EXPECT_FALSE(Json::parse(deep).is_valid());
}

TEST(Json, ParseFromFile)
{
    // No file at all gives a valid null, whereas an empty file gives an invalid value, as the
    // table below shows.
    EXPECT_TRUE(Json::parse(static_cast<FILE*>(nullptr)).is_valid());
    EXPECT_TRUE(Json::parse(static_cast<FILE*>(nullptr)).is_null());

    struct Case
    {
        const char* what;
        std::string content;
        bool valid;
        const char* text;
    };
    // The explicit length 11 keeps the NUL and the 7 bytes behind it in the std::string; without
    // it the constructor would stop after "[1]" and the case would test nothing special.
    const Case cases[] = {
        {"object", "{\"a\": [1, 2]}\n", true, "{\"a\":[1,2]}"},
        {"text up to the first NUL", std::string("[1]\0garbage", 11), true, "[1]"},
        {"syntax error", "{", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempFile f(c.content);
        FILE* fp = fopen(f.path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        fgetc(fp);  // the position does not matter: the whole file is read
        Json j = Json::parse(fp);
        EXPECT_EQ(j.is_valid(), c.valid);
        EXPECT_EQ(j.dump(), c.text);
        EXPECT_EQ(fgetc(fp), EOF);  // not closed: still usable
        fclose(fp);
    }
}

// A file that cannot be measured by seeking is treated like a missing one: the result is a valid
// null, even though the pipe holds the well-formed text [1].
TEST(Json, ParseFromUnseekableFileIsNull)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "[1]", 3), 3);
    // With the write end closed, a read from the pipe would reach end of file after three bytes
    // instead of waiting for more.
    close(fds[1]);
    FILE* fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);
    Json j = Json::parse(fp);
    EXPECT_TRUE(j.is_valid());
    EXPECT_TRUE(j.is_null());
    // fdopen handed the read end over to the FILE, so this also closes fds[0].
    fclose(fp);

    // On Linux a directory can be opened for reading although reading from it fails; the check
    // skips this part where the open itself is refused.
    FILE* dir = fopen("/tmp", "r");
    if (dir)
    {
        Json d = Json::parse(dir);
        EXPECT_TRUE(d.is_null());
        fclose(dir);
    }
}

TEST(Json, ParseFromStreamTakesTheRest)
{
    TempFile f("  {\"k\": \"v\"}  ");
    std::ifstream in(f.path);
    EXPECT_EQ(Json::parse(in).dump(), "{\"k\":\"v\"}");
    // A stream that failed to open delivers no text, and empty text is a syntax error. The result
    // is thus invalid, unlike the null for a missing FILE.
    std::ifstream none("/nonexistent/morvel.json");
    EXPECT_FALSE(Json::parse(none).is_valid());
}

TEST(Json, DeepCopyKeepsOrderAndDuplicates)
{
    Json src = Json::parse(R"({"a":1,"b":[true,{"c":"x"}],"a":2})");
    Json copy(src);
    EXPECT_EQ(copy.dump(), R"({"a":1,"b":[true,{"c":"x"}],"a":2})");
    // One change goes into a nested array and one to the top level, so nodes shared at either
    // depth would show up in the copy's dump.
    src["b"].push_back(3);
    src.erase("a");
    EXPECT_EQ(copy.dump(), R"({"a":1,"b":[true,{"c":"x"}],"a":2})");
    EXPECT_EQ(copy.copy().dump(), copy.dump());
    EXPECT_TRUE(copy.copy().is_root());
}

// Copying a view copies the subtree it refers to. The new object owns that subtree, so writes to
// the copy do not reach the document and writes to the document do not reach the copy.
TEST(Json, CopyOfAViewIsAnIndependentRoot)
{
    Json doc = Json::parse(R"({"a":{"b":1}})");
    Json view = doc["a"];
    EXPECT_FALSE(view.is_root());
    Json copy(view);
    EXPECT_TRUE(copy.is_root());
    copy["b"] = 2;  // copy is a root object; lookup gives a view of b
    EXPECT_EQ(copy.dump(), R"({"b":2})");
    EXPECT_EQ(doc.dump(), R"({"a":{"b":1}})");

    Json assigned;
    // Copy assignment follows the same rule as copy construction: the target becomes a root of its
    // own and does not become a second view into doc.
    assigned = static_cast<const Json&>(view);
    EXPECT_TRUE(assigned.is_root());
    EXPECT_EQ(assigned.dump(), R"({"b":1})");
}

// A move keeps the role of the source: a moved view still writes into the document, and a moved
// root passes on its tree. The source is left invalid with an empty key.
TEST(Json, MoveTakesTheRoleOver)
{
    Json doc = Json::parse(R"({"a":[1]})");
    Json view = doc["a"];
    Json moved(std::move(view));
    EXPECT_FALSE(view.is_valid());
    EXPECT_TRUE(view.key().empty());
    EXPECT_FALSE(moved.is_root());
    moved.push_back(2);  // still a view into doc
    EXPECT_EQ(doc.dump(), R"({"a":[1,2]})");

    Json root(5);
    Json other;
    other = std::move(root);
    EXPECT_FALSE(root.is_valid());
    EXPECT_EQ(other.dump(), "5");
}

// The right-hand side refers into the tree that the assignment is about to replace. The wanted
// part has to be secured before the rest is released, otherwise doc would be left pointing at
// freed nodes.
TEST(Json, AssigningAPartOfTheOwnTreeKeepsThatPart)
{
    Json doc = Json::parse(R"({"a":{"b":[1,2]},"c":3})");
    doc = doc["a"];  // a view into doc's own tree, moved
    EXPECT_TRUE(doc.is_root());
    EXPECT_EQ(doc.dump(), R"({"b":[1,2]})");
    // After the first assignment doc is {"b":[1,2]}, so this path starts at the new root and ends
    // at the scalar 2.
    doc = doc["b"][1];
    EXPECT_EQ(doc.dump(), "2");

    Json doc2 = Json::parse(R"({"a":{"b":1}})");
    Json view = doc2["a"]["b"];
    // view refers into the tree that is being replaced here, so it is not used again afterwards.
    doc2 = view;  // by copy
    EXPECT_EQ(doc2.dump(), "1");

    Json doc3 = Json::parse(R"({"a":1})");
    // A placeholder has no value to take over, so the document becomes a plain null root.
    doc3 = doc3["missing"];  // a placeholder of doc3's tree
    EXPECT_TRUE(doc3.is_root());
    EXPECT_TRUE(doc3.is_null());
}

// Strings, numbers and containers fall back to the empty or zero value of their kind. true, false
// and null have no such value and stay as they are, so clear() does not turn true into false.
TEST(Json, ClearKeepsTheKind)
{
    struct Case
    {
        const char* text;
        const char* cleared;
    };
    // clang-format off
    const Case cases[] = {
        {"\"abc\"", "\"\""}, {"12.5", "0"},     {R"({"a":1})", "{}"}, {"[1,2]", "[]"},
        {"true", "true"},    {"false", "false"}, {"null", "null"},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Json j = Json::parse(c.text);
        j.clear();
        EXPECT_EQ(j.dump(), c.cleared);
        EXPECT_TRUE(j.is_root());
    }
}

// clear() on a view does not empty the member in the document. It detaches the view and makes it a
// new, empty root of the same kind, so the later push of y stays outside doc.
TEST(Json, ClearOnAViewLeavesTheParentAlone)
{
    Json doc = Json::parse(R"({"a":{"x":1}})");
    Json view = doc["a"];
    view.clear();
    EXPECT_TRUE(view.is_root());
    EXPECT_EQ(view.dump(), "{}");
    view.push_back("y", true);
    EXPECT_EQ(view.dump(), R"({"y":true})");
    EXPECT_EQ(doc.dump(), R"({"a":{"x":1}})");

    Json doc2 = Json::parse(R"({"a":1})");
    doc2["a"].clear();
    EXPECT_EQ(doc2.dump(), R"({"a":1})");
}

TEST(Json, ConstLookupsChangeNothing)
{
    Json doc = Json::parse(R"({"a":1,"b":{"c":[10,20]}})");
    // The const reference selects the const lookup. The plain one may change the document: on a
    // null root it creates an object.
    const Json& c = doc;
    EXPECT_EQ(c["a"].dump(), "1");
    EXPECT_FALSE(c["a"].is_root());
    // A lookup does not fill in key(), not even when it was made by name; iteration is what
    // supplies names.
    EXPECT_TRUE(c["a"].key().empty());
    EXPECT_EQ(c["b"]["c"][1].dump(), "20");
    EXPECT_TRUE(c["zz"].is_null());
    // A found member comes back as a view, a missing one as a separate null root with no tie to
    // the document. is_root() therefore tells a missing member from one that is present and null.
    EXPECT_TRUE(c["zz"].is_root());
    EXPECT_TRUE(c["a"]["x"].is_null());
    EXPECT_TRUE(c[0].is_null());
    EXPECT_EQ(doc.dump(), R"({"a":1,"b":{"c":[10,20]}})");

    Json null_root;
    // The plain lookup would turn this root into {}; the const one must leave it null.
    const Json& cn = null_root;
    EXPECT_TRUE(cn["a"].is_null());
    EXPECT_EQ(null_root.dump(), "null");
}

TEST(Json, IndexLookups)
{
    Json arr = Json::parse("[10,20,30]");
    struct Case
    {
        int index;
        const char* text;
        bool view;
    };
    const Case cases[] = {
        {0, "10", true}, {2, "30", true}, {3, "null", false}, {-1, "null", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.index);
        Json e = arr[c.index];
        EXPECT_EQ(e.dump(), c.text);
        // An index outside the array, negative ones included, gives a detached null root and not a
        // view, so writing to it cannot change arr.
        EXPECT_EQ(!e.is_root(), c.view);
        EXPECT_TRUE(e.key().empty());
    }
    // An integer index applies to arrays and is not converted to a member name, so the member "0"
    // is not found.
    EXPECT_TRUE(Json::parse(R"({"0":1})")[0].is_null());
}

// has() reports presence and not content: a member whose value is null counts. An array holding
// the string "a", or the string itself, does not.
TEST(Json, HasLooksOnlyAtObjects)
{
    Json obj = Json::parse(R"({"a":null})");
    EXPECT_TRUE(obj.has("a"));
    EXPECT_FALSE(obj.has("b"));
    EXPECT_FALSE(Json::parse(R"(["a"])").has("a"));
    EXPECT_FALSE(Json("a").has("a"));
}

// ---- text output -----------------------------------------------------------

TEST(JsonDump, ParseDumpRoundTrips)
{
    const char* texts[] = {
        "null",
        "true",
        "false",
        "0",
        "-1",
        "0.1",
        "\"\"",
        "\"a\\\"b\\\\c\\/d\"",
        "{}",
        "[]",
        R"({"a":1,"b":[true,null,{"c":"d"}],"a":-2.5})",
        R"([[[]],{},[{}],"x",1e+300])",
        "\"\\u00e9\\ud83d\\ude00\"",
        "\"tab\\tnl\\ncr\\rff\\fbs\\b\\u0001\\u001f\"",
        R"({"":{"":[]}})",
    };
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        Json j = Json::parse(text);
        ASSERT_TRUE(j.is_valid());
        // The comparison is with the first dump and not with the input, because spelling may
        // change: an escaped slash is read but written as a plain slash. From the first dump on,
        // the text must stay stable.
        std::string once = j.dump();
        Json again = Json::parse(once);
        ASSERT_TRUE(again.is_valid());
        EXPECT_EQ(again.dump(), once);
        EXPECT_EQ(Json::parse(j.dump(3)).dump(), once);
        // Comparing parsed values with a second parser checks that the respelled text still means
        // the same, which a dump compared with itself could not show.
        EXPECT_EQ(nlohmann::json::parse(once), nlohmann::json::parse(text));
    }
}

TEST(JsonDump, IndentedLayout)
{
    Json doc = Json::parse(R"({"a":1,"b":[true,null]})");
    EXPECT_EQ(doc.dump(2), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}");
    EXPECT_EQ(doc.dump(), R"({"a":1,"b":[true,null]})");
    EXPECT_EQ(doc.dump(0), doc.dump());
    EXPECT_EQ(doc.dump(-3), doc.dump());  // a negative width is compact

    struct Case
    {
        const char* text;
        int spaces;
        const char* indented;
    };
    // An empty container still gets its two line breaks when indented, leaving a blank line
    // between the brackets. The closing bracket is indented to the depth of its container: two
    // blanks for the inner object in {"a":{}} at width 2.
    const Case cases[] = {
        {"{}", 2, "{\n\n}"},
        {"[]", 7, "[\n\n]"},
        {R"({"a":{}})", 2, "{\n  \"a\": {\n\n  }\n}"},
        {"[[],[1]]", 1, "[\n [\n\n ],\n [\n  1\n ]\n]"},
        {R"({"k":"v"})", 4, "{\n    \"k\": \"v\"\n}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Json::parse(c.text).dump(c.spaces), c.indented);
    }
}

TEST(JsonDump, ScalarsPrintTheSameInBothForms)
{
    for (const char* text : {"1.5", "\"s\"", "true", "false", "null"})
    {
        SCOPED_TRACE(text);
        Json j = Json::parse(text);
        EXPECT_EQ(j.dump(4), j.dump());
        EXPECT_EQ(j.dump(), text);
    }
}

TEST(JsonDump, StringEscapes)
{
    struct Case
    {
        const char* what;
        std::string raw;
        std::string text;
    };
    // Quotes, backslashes and bytes below 0x20 are escaped, with the short form where JSON has
    // one. Everything else passes through as raw bytes, and that includes malformed UTF-8, which
    // the parser accepts again in the check below.
    const Case cases[] = {
        {"quote backslash tab", "a\"b\\\t", "\"a\\\"b\\\\\\t\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"control bytes as \\u00XX", "\x01\x0b\x1f", "\"\\u0001\\u000b\\u001f\""},
        {"DEL raw", "\x7f", "\"\x7f\""},
        {"slash raw", "a/b", "\"a/b\""},
        {"UTF-8 raw", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"invalid UTF-8 raw", "\xff\x80", "\"\xff\x80\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Json(c.raw).dump(), c.text);
        Json back = Json::parse(c.text);
        ASSERT_TRUE(back.is_valid());
        EXPECT_EQ(back.dump(), c.text);
    }
}

TEST(JsonDump, EveryControlByteGivesValidJson)
{
    // The loop starts at 1 because a zero byte ends a string; StringStopsAtEmbeddedNul covers that
    // case.
    for (int b = 1; b < 0x20; b++)
    {
        SCOPED_TRACE(b);
        std::string raw = "x" + std::string(1, static_cast<char>(b)) + "y";
        Json obj(Json::JsonType::Object);
        // Using the same text as name and value sends both through their escaping in a single
        // dump.
        obj.push_back(raw, raw);
        std::string text = obj.dump();
        // nlohmann throws on malformed text, so a missing escape fails the test here before any
        // comparison.
        nlohmann::json n = nlohmann::json::parse(text);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n.begin().key(), raw);
        EXPECT_EQ(n.begin().value(), raw);
    }
}

TEST(JsonDump, MemberNamesAreEscapedLikeValues)
{
    struct Case
    {
        const char* what;
        std::string name;
        const char* text;
    };
    const Case cases[] = {
        {"quote", "a\"b", R"({"a\"b":1})"},
        {"backslash", "a\\b", R"({"a\\b":1})"},
        {"newline", "a\nb", R"({"a\nb":1})"},
        {"control byte", "a\x02", R"({"a\u0002":1})"},
        {"injection attempt", "x\":0,\"admin", R"({"x\":0,\"admin":1})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json obj(Json::JsonType::Object);
        obj[c.name] = 1;
        EXPECT_EQ(obj.dump(), c.text);
        Json back = Json::parse(obj.dump());
        ASSERT_TRUE(back.is_valid());
        // An unescaped quote would end the name early and split one member into two, which the
        // count reveals.
        EXPECT_EQ(back.size(), 1u);
        EXPECT_TRUE(back.has(c.name));
        // The indented form has to escape names as well, so it is parsed and reduced to the
        // compact form for comparison.
        EXPECT_EQ(Json::parse(obj.dump(2)).dump(), c.text);
    }
}

TEST(JsonDump, StringStopsAtEmbeddedNul)
{
    EXPECT_EQ(Json::parse("\"ab\\u0000cd\"").dump(), "\"ab\"");
}

TEST(JsonDump, NumberText)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // Whole numbers that fit a signed 64-bit integer print as plain digits, so 1e18 is written out
    // while 1e20 and 2^63 use an exponent. -2^63 still fits. Other values print with as many
    // digits as they need to read back the same. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so it prints as ...992. JSON has no infinity or NaN, so those become null, and
    // negative zero loses its sign.
    const Case cases[] = {
        {42, "42"},
        {-7, "-7"},
        {-0.0, "0"},
        {5.0, "5"},
        {100000000, "100000000"},
        {1e18, "1000000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {3.14, "3.14"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1234567.5, "1234567.5"},
        {0.000001, "1e-06"},
        {2.5e-7, "2.5e-07"},
        {1e20, "1e+20"},
        {-1e20, "-1e+20"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-5, "1e-05"},
        {123.456e-10, "1.23456e-08"},
        {1e300, "1e+300"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Json(c.value).dump(), c.text);
    }
}

TEST(JsonDump, NumbersReadBackExactly)
{
    // A fixed seed makes a failing value come up again in the next run.
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Exponents down to -320 reach into the subnormal range. At the top the factor stays within 1
    // in magnitude, so the product does not overflow.
    std::uniform_int_distribution<int> exp(-320, 308);
    for (int i = 0; i < 20000; i++)
    {
        double d = unit(rng) * std::pow(10.0, exp(rng));
        if (i % 3 == 0)  // raw bit patterns as well
        {
            // Any 64-bit pattern can occur here, including NaN and infinity, which is why the
            // finite check has to come before the numeric comparison.
            uint64_t bits = rng();
            memcpy(&d, &bits, sizeof d);
        }
        std::string text = Json(d).dump();
        if (!std::isfinite(d))
        {
            EXPECT_EQ(text, "null");
            continue;
        }
        Json back = Json::parse(text);
        ASSERT_TRUE(back.is_valid()) << text;
        // strtod and nlohmann read the text independently of the Json parser, so an error made by
        // both its writer and its reader would not cancel out.
        double r = strtod(text.c_str(), nullptr);
        ASSERT_TRUE(r == d || (d == 0 && r == 0)) << text;
        ASSERT_EQ(nlohmann::json::parse(text).get<double>(), r) << text;
    }
}

// ---- mutation ----------------------------------------------------------------

TEST(JsonMutation, ChainedLookupOnRootNullCreatesObjects)
{
    Json j;
    // The first lookup turns the null root into an object and gives a placeholder for a. The
    // second makes a an object inside it and gives a placeholder for b, which the assignment
    // finally fills with 1.
    j["a"]["b"] = 1;
    EXPECT_EQ(j.dump(), R"({"a":{"b":1}})");

    Json k;
    // The lookup alone already turns the null root into an object, but its unwritten placeholder
    // does not appear in the dump.
    k["a"];
    EXPECT_EQ(k.dump(), "{}");

    Json m = Json::parse("{}");
    m["x"]["y"];  // a chained read leaves the first level behind
    EXPECT_EQ(m.dump(), R"({"x":{}})");
}

// Assigning a plain value writes to the place a view or placeholder stands for, and a root has no
// such place, so nothing happens. To replace a root, assign a Json to it, for example j = Json(5).
TEST(JsonMutation, AssignmentToARootDoesNothing)
{
    Json j;
    j = 5;
    EXPECT_TRUE(j.is_null());
    Json s("x");
    s = "y";
    EXPECT_EQ(s.dump(), "\"x\"");
}

TEST(JsonMutation, AssignmentWritesThrough)
{
    struct Case
    {
        const char* what;
        const char* before;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // parsed document as its argument.
        void (*apply)(Json&);
        const char* after;
    };
    // Assigning through a view swaps the value where it stands, so the order of members is kept. A
    // lookup that finds a null member acts like one for an absent member: {"a":null} followed by
    // j["a"] = 5 gains a second a. Arrays have no placeholders, so an index outside the range
    // writes nowhere and does not extend the array.
    const Case cases[] = {
        {"replace keeps position", R"({"a":1,"b":2})", [](Json& j) { j["a"] = "x"; },
         R"({"a":"x","b":2})"},
        {"null member gets a sibling", R"({"a":null})", [](Json& j) { j["a"] = 5; },
         R"({"a":null,"a":5})"},
        {"absent member appended", R"({"a":1})", [](Json& j) { j["b"] = true; },
         R"({"a":1,"b":true})"},
        {"first of duplicates replaced", R"({"a":1,"a":2})", [](Json& j) { j["a"] = 3; },
         R"({"a":3,"a":2})"},
        {"array element", "[1,2,3]", [](Json& j) { j[1] = "x"; }, R"([1,"x",3])"},
        {"array element past the end", "[1,2,3]", [](Json& j) { j[3] = "x"; }, "[1,2,3]"},
        {"negative index", "[1,2,3]", [](Json& j) { j[-1] = "x"; }, "[1,2,3]"},
        {"nested", R"({"a":[{"b":1}]})", [](Json& j) { j["a"][0]["b"] = nullptr; },
         R"({"a":[{"b":null}]})"},
        {"string list", "{}",
         [](Json& j) {
             j["k"] = std::vector<std::string>{"a", "b"};
         },
         R"({"k":["a","b"]})"},
        {"std::string", "[0]", [](Json& j) { j[0] = std::string("s"); }, R"(["s"])"},
        {"const char*", "[0]",
         [](Json& j) {
             // A pointer variable and a string literal have different types, so this covers the
             // form that the literals in the other cases do not.
             const char* p = "p";
             j[0] = p;
         },
         R"(["p"])"},
        {"unsigned long long", "[0]", [](Json& j) { j[0] = 7ULL; }, "[7]"},
        {"float", "[0]", [](Json& j) { j[0] = 0.25f; }, "[0.25]"},
        {"bool", "[0]", [](Json& j) { j[0] = false; }, "[false]"},
        {"replace an object by a number", R"({"a":{"b":[1]}})", [](Json& j) { j["a"] = 1.5; },
         R"({"a":1.5})"},
        {"scalar is not a container", R"({"a":1})", [](Json& j) { j["a"]["b"] = 2; }, R"({"a":1})"},
        {"const lookup view replaces its own member", R"({"a":1,"b":2})",
         [](Json& j) {
             // The const applies to the lookup and not to the handle it returns: a found member
             // can still be replaced through it.
             const Json& c = j;
             c["a"] = 9;
         },
         R"({"a":9,"b":2})"},
        {"const lookup view of a null member acts like the plain lookup", R"({"n":null})",
         [](Json& j) {
             const Json& c = j;
             c["n"] = 5;
         },
         R"({"n":null,"n":5})"},
        {"chained through a const view of a null member", R"({"n":null})",
         [](Json& j) {
             const Json& c = j;
             c["n"]["x"] = 1;
         },
         R"({"n":null,"n":{"x":1}})"},
        {"chained through a plain view of a null member", R"({"n":null})",
         [](Json& j) { j["n"]["x"] = 1; }, R"({"n":null,"n":{"x":1}})"},
        {"failed const lookup changes nothing", R"({"a":1})",
         [](Json& j) {
             // For an absent name the const lookup gives a detached null root, and assigning a
             // plain value to a root has no effect.
             const Json& c = j;
             c["zz"] = 9;
         },
         R"({"a":1})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json j = Json::parse(c.before);
        ASSERT_TRUE(j.is_valid());
        c.apply(j);
        EXPECT_EQ(j.dump(), c.after);
    }
}

// Each write replaces the node in the tree, so the handle has to move on to the new node. If it
// kept the old one, the second write would go to a node that is no longer part of the document.
TEST(JsonMutation, HandleFollowsTheValueItWrote)
{
    Json j = Json::parse(R"({"a":1})");
    Json a = j["a"];
    a = 2;
    a = 3;  // replaces again, position kept
    EXPECT_EQ(j.dump(), R"({"a":3})");

    Json p = j["p"];  // placeholder
    EXPECT_TRUE(p.is_placeholder());
    EXPECT_EQ(j.dump(), R"({"a":3})");
    p = "v";
    EXPECT_FALSE(p.is_placeholder());
    // The first write attached p to the document, so this one replaces "v" in place instead of
    // appending a second p.
    p = "w";
    EXPECT_EQ(j.dump(), R"({"a":3,"p":"w"})");
}

TEST(JsonMutation, JsonArgumentsCopyInsteadOfWritingThrough)
{
    Json doc = Json::parse(R"({"a":1})");
    Json value = Json::parse("[1,2]");
    // With a Json on the right-hand side the temporary handle itself takes the new value and then
    // goes away; the document is not touched. push_back is the way to store a Json value in a
    // tree.
    doc["a"] = value;
    doc["b"] = value;
    EXPECT_EQ(doc.dump(), R"({"a":1})");

    doc.push_back("b", value);
    // The document received a copy, so extending the original afterwards must not show up in it.
    value.push_back(3);
    EXPECT_EQ(doc.dump(), R"({"a":1,"b":[1,2]})");
}

TEST(JsonMutation, PushingARootRvalueMovesItsTree)
{
    Json doc(Json::JsonType::Object);
    Json member = Json::parse(R"({"z":[1]})");
    doc.push_back("m", std::move(member));
    EXPECT_FALSE(member.is_valid());
    Json element = Json::parse("[2]");
    Json arr(Json::JsonType::Array);
    arr.push_back(std::move(element));
    EXPECT_FALSE(element.is_valid());
    doc.push_back("a", std::move(arr));
    EXPECT_EQ(doc.dump(), R"({"m":{"z":[1]},"a":[[2]]})");

    // A view owns nothing: its value is copied, its tree left alone.
    Json other = Json::parse(R"({"x":[3]})");
    doc.push_back("v", other["x"]);
    EXPECT_EQ(other.dump(), R"({"x":[3]})");
    EXPECT_EQ(doc.dump(), R"({"m":{"z":[1]},"a":[[2]],"v":[3]})");
}

TEST(JsonMutation, PushingATreeIntoItselfCopiesIt)
{
    struct Case
    {
        const char* what;
        void (*apply)(Json&);
        const char* after;
    };
    const Case cases[] = {
        {"into the root itself", [](Json& j) { j.push_back("self", std::move(j)); },
         R"({"a":{},"self":{"a":{}}})"},
        {"into a view of its member", [](Json& j) { j["a"].push_back("self", std::move(j)); },
         R"({"a":{"self":{"a":{}}}})"},
        {"into a placeholder of a new member",
         [](Json& j) { j["b"].push_back("self", std::move(j)); },
         R"({"a":{},"b":{"self":{"a":{}}}})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json j = Json::parse(R"({"a":{}})");
        c.apply(j);
        ASSERT_TRUE(j.is_valid());
        EXPECT_EQ(j.dump(), c.after);
    }
}

TEST(JsonMutation, ObjectPush)
{
    Json j(Json::JsonType::Object);
    j.push_back("k", true);
    // push_back with a name appends without looking for an existing member, which is how
    // duplicates arise; assignment through a lookup would replace the first one.
    j.push_back("k", true);
    j.push_back("n", nullptr);
    j.push_back("s", "x");
    j.push_back("t", std::string("y"));
    j.push_back("l", std::vector<std::string>{"a", "b"});
    // A list pushed under a name is stored as one array, even with a single entry.
    j.push_back("i", {"c"});
    j.push_back("num", 2.5);
    j.push_back("int", 3);
    j.push_back("j", Json::parse(R"({"z":[]})"));
    EXPECT_EQ(j.dump(), R"({"k":true,"k":true,"n":null,"s":"x","t":"y","l":["a","b"],"i":["c"],)"
                        R"("num":2.5,"int":3,"j":{"z":[]}})");
}

TEST(JsonMutation, ArrayPush)
{
    Json j(Json::JsonType::Array);
    j.push_back(true);
    j.push_back(nullptr);
    j.push_back("x");
    j.push_back(std::string("y"));
    // Without a name a list is spread out: "a" and "b" become two elements of j and not one nested
    // array.
    j.push_back(std::vector<std::string>{"a", "b"});
    j.push_back({"c", "d"});
    j.push_back(1);
    j.push_back(2.5f);
    j.push_back(18446744073709551615ULL);
    j.push_back(Json::parse(R"({"o":1})"));
    EXPECT_EQ(j.dump(),
              R"([true,null,"x","y","a","b","c","d",1,2.5,1.8446744073709552e+19,{"o":1}])");
}

TEST(JsonMutation, PushAdmission)
{
    struct Case
    {
        const char* what;
        const char* before;
        void (*apply)(Json&);
        const char* after;
    };
    // A null root or a placeholder takes the kind that the push needs: array without a name,
    // object with one. Values that already have another kind ignore the push. Pushing a value into
    // itself copies it first, so [1] becomes [1,[1]] and not a cycle. j[5] on a one-element array
    // gives a detached null, so the element pushed there is lost with the temporary.
    const Case cases[] = {
        {"root null becomes array", "null", [](Json& j) { j.push_back(1); }, "[1]"},
        {"root null becomes object", "null", [](Json& j) { j.push_back("k", 1); }, R"({"k":1})"},
        {"missing member becomes array", "{}",
         [](Json& j) {
             j["rows"].push_back(1);
             j["rows"].push_back("two");
         },
         R"({"rows":[1,"two"]})"},
        {"missing member becomes object", "{}", [](Json& j) { j["o"].push_back("k", false); },
         R"({"o":{"k":false}})"},
        {"array push on object ignored", R"({"a":1})", [](Json& j) { j.push_back(1); },
         R"({"a":1})"},
        {"object push on array ignored", "[1]", [](Json& j) { j.push_back("k", 1); }, "[1]"},
        {"push on a string ignored", R"("s")", [](Json& j) { j.push_back(1); }, R"("s")"},
        {"push on a number member ignored", R"({"a":1})", [](Json& j) { j["a"].push_back(2); },
         R"({"a":1})"},
        {"list onto empty array", "[]",
         [](Json& j) {
             j.push_back(std::vector<std::string>{"a", "b"});
         },
         R"(["a","b"])"},
        {"list under a key", "{}",
         [](Json& j) {
             j.push_back("k", std::vector<std::string>{"a", "b"});
         },
         R"({"k":["a","b"]})"},
        {"push into element", "[[1]]", [](Json& j) { j[0].push_back(2); }, "[[1,2]]"},
        {"push itself is a copy", "[1]", [](Json& j) { j.push_back(j); }, "[1,[1]]"},
        {"fresh null from a failed lookup", "[1]", [](Json& j) { j[5].push_back(2); }, "[1]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json j = Json::parse(c.before);
        ASSERT_TRUE(j.is_valid());
        c.apply(j);
        EXPECT_EQ(j.dump(), c.after);
    }
}

TEST(JsonMutation, Erase)
{
    struct Case
    {
        const char* what;
        const char* before;
        void (*apply)(Json&);
        const char* after;
    };
    // erase() removes at most one entry, the first match when names repeat. An index out of range,
    // an unknown name, or the wrong form for the kind of container leaves the value alone; the
    // string "0" is not taken as an array index.
    const Case cases[] = {
        {"index on empty array", "[]", [](Json& j) { j.erase(0); }, "[]"},
        {"key on empty object", "{}", [](Json& j) { j.erase("x"); }, "{}"},
        {"middle element", "[1,2,3]", [](Json& j) { j.erase(1); }, "[1,3]"},
        {"last element", "[1,2,3]", [](Json& j) { j.erase(2); }, "[1,2]"},
        {"index past the end", "[1,2,3]", [](Json& j) { j.erase(3); }, "[1,2,3]"},
        {"negative index", "[1,2,3]", [](Json& j) { j.erase(-1); }, "[1,2,3]"},
        {"first of duplicates", R"({"a":1,"b":2,"a":3})", [](Json& j) { j.erase("a"); },
         R"({"b":2,"a":3})"},
        {"key on array", "[1]", [](Json& j) { j.erase("0"); }, "[1]"},
        {"index on object", R"({"a":1})", [](Json& j) { j.erase(0); }, R"({"a":1})"},
        {"through a view", R"({"a":{"b":1,"c":2}})", [](Json& j) { j["a"].erase("b"); },
         R"({"a":{"c":2}})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Json j = Json::parse(c.before);
        c.apply(j);
        EXPECT_EQ(j.dump(), c.after);
    }
}

TEST(JsonMutation, BuiltDocumentMatchesNlohmann)
{
    Json doc;
    doc["name"] = "morvel";
    doc["version"] = 1;
    doc["ratio"] = 0.1;
    // The first push creates tags as an array; the second lookup finds it and appends to it.
    doc["tags"].push_back("a");
    doc["tags"].push_back("b\"c");
    doc["nested"]["deep"]["x"] = nullptr;
    doc["rows"].push_back(Json::parse(R"({"id":1})"));

    // nlohmann takes a brace list as an object when each item is a pair starting with a string,
    // and as an array otherwise. The extra pair of braces under rows is what makes it an array
    // holding one object.
    nlohmann::json expected = {{"name", "morvel"},
                               {"version", 1},
                               {"ratio", 0.1},
                               {"tags", {"a", "b\"c"}},
                               {"nested", {{"deep", {{"x", nullptr}}}}},
                               {"rows", {{{"id", 1}}}}};
    EXPECT_EQ(nlohmann::json::parse(doc.dump()), expected);
    EXPECT_EQ(nlohmann::json::parse(doc.dump(2)), expected);
}

// ---- iteration -----------------------------------------------------------------

namespace
{

// Writes each entry as name=value; so that order, names and values can be compared in one string.
// Array elements have no name and start with the equals sign.
std::string walk_forward(const Json& j)
{
    std::string out;
    for (Json::iterator it = j.begin(); it != j.end(); ++it)
        out += it->key() + "=" + it->dump() + ";";
    return out;
}

std::string walk_backward(const Json& j)
{
    std::string out;
    for (Json::reverse_iterator it = j.rbegin(); it != j.rend(); ++it)
        out += it->key() + "=" + (*it).dump() + ";";
    // Uses both the arrow and the star, so the two ways of reaching the current entry are covered.
    return out;
}

}  // namespace

TEST(JsonIteration, BothDirections)
{
    struct Case
    {
        const char* text;
        const char* forward;
        const char* backward;
    };
    // A scalar yields no entries although its size() is 1, so size() must not be used to predict
    // the number of iterations.
    const Case cases[] = {
        {R"({"a":1,"b":[2],"a":{"c":3}})", R"(a=1;b=[2];a={"c":3};)", R"(a={"c":3};b=[2];a=1;)"},
        {R"([1,"x",null])", R"(=1;="x";=null;)", R"(=null;="x";=1;)"},
        {"{}", "", ""},
        {"[]", "", ""},
        {"5", "", ""},
        {"null", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Json j = Json::parse(c.text);
        EXPECT_EQ(walk_forward(j), c.forward);
        EXPECT_EQ(walk_backward(j), c.backward);
    }
}

TEST(JsonIteration, RangeForYieldsViews)
{
    Json j = Json::parse(R"({"x":1,"y":2})");
    std::vector<std::string> keys;
    for (Json& member : j)
    {
        EXPECT_FALSE(member.is_root());
        keys.push_back(member.key());
        // value() returns the entry itself and not a copy, so code written for name and value
        // pairs works on the same view.
        EXPECT_EQ(&member.value(), &member);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
}

// Each write replaces the node under the iterator, so the iterator has to step on from the new
// node; stepping from the old one would end the loop early or leave the document.
TEST(JsonIteration, AssigningThroughTheIteratorReplacesInPlace)
{
    Json arr = Json::parse("[1,2,3]");
    int n = 0;
    for (Json& e : arr)
        e = ++n * 10;
    EXPECT_EQ(arr.dump(), "[10,20,30]");

    Json obj = Json::parse(R"({"a":1,"b":2,"a":3})");
    // The two members named a show that the write goes by position and not by name: each gets "a!"
    // exactly where it stands, and the name is still readable while the value is replaced.
    for (auto it = obj.begin(); it != obj.end(); it++)
        *it = it->key() + "!";
    EXPECT_EQ(obj.dump(), R"({"a":"a!","b":"b!","a":"a!"})");

    Json back = Json::parse("[1,2]");
    for (auto it = back.rbegin(); it != back.rend(); ++it)
        *it = "r";
    EXPECT_EQ(back.dump(), R"(["r","r"])");
}

TEST(JsonIteration, IteratorCopiesArePositions)
{
    Json arr = Json::parse("[1,2,3]");
    Json::iterator a = arr.begin();
    // The postfix form returns the old position: b stays on 1 while a moves on to 2.
    Json::iterator b = a++;
    EXPECT_EQ(b->dump(), "1");
    EXPECT_EQ(a->dump(), "2");
    Json::iterator c(a);
    ++c;
    EXPECT_EQ(c->dump(), "3");
    EXPECT_EQ(a->dump(), "2");
    c = b;
    EXPECT_EQ(c, b);
    EXPECT_NE(c, a);
    Json::iterator d(std::move(c));
    EXPECT_EQ(d->dump(), "1");
    // d starts on the first of three elements, so three steps bring it just past the last one.
    ++d;
    ++d;
    ++d;
    EXPECT_TRUE(d.is_end());
    EXPECT_EQ(d, arr.end());
    ++d;  // stays at the end
    EXPECT_EQ(d, arr.end());

    Json::reverse_iterator r = arr.rbegin();
    EXPECT_FALSE(r.is_rend());
    // Two steps from the last element, 3, lead to the first, 1; one more reaches the reverse end.
    r++;
    r++;
    EXPECT_EQ(r->dump(), "1");
    ++r;
    EXPECT_TRUE(r.is_rend());
    // An iterator that has run to the end can be put back to the last element, or to the reverse
    // end, without creating a new one.
    r.set_rbegin();
    EXPECT_EQ(r->dump(), "3");
    r.set_rend();
    EXPECT_EQ(r, arr.rend());
}
