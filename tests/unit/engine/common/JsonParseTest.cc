/*
 * Runs texts through json_value_parse and checks the tree that comes back. Accepted texts are
 * dumped again with json_test_dump and compared with one canonical spelling, while rejected texts
 * must give a null pointer. Trees are held by Parsed, so they are freed even when a failing ASSERT
 * leaves a test early. The later tests read trees through the accessor functions instead of the
 * dump, to check exact doubles, member order, lookup and walks in both directions. Others build
 * large, deep or escape-heavy texts at run time, with nested supplying the ones around
 * JSON_DEPTH_LIMIT.
 */
#include "workflow/json_parser.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "JsonTestUtil.h"

namespace
{

// A parsed tree freed at scope end.
struct Parsed
{
    // A string literal or char array passed here becomes a temporary std::string that dies when
    // the constructor ends, so the tests rely on the tree not pointing into its text. Since
    // c_str() is what gets parsed, a NUL inside the string ends the text.
    explicit Parsed(const std::string& text) : val(json_value_parse(text.c_str())) {}
    // Runs for rejected texts too, where val is null.
    ~Parsed() { json_value_destroy(val); }
    // A copy would hold the same pointer, and both destructors would then destroy one tree.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    json_value_t *val;
};

// Repeats open, then puts inner once, then repeats close, so the two sides balance. For example,
// open {"k": with inner 1, close } and depth 2 gives {"k":{"k":1}}. Depth 0 gives inner alone.
std::string nested(const char *open, const char *inner, const char *close, int depth)
{
    std::string s;
    for (int i = 0; i < depth; i++)
        s += open;
    s += inner;
    for (int i = 0; i < depth; i++)
        s += close;
    return s;
}

// Compares dumps rather than trees, so one string comparison covers types, values, order and
// nesting at once.
TEST(JsonParse, AcceptsValidTexts)
{
    struct Case
    {
        // A std::string because some rows are put together at run time, such as a 1 followed by
        // 400 zeros.
        std::string text;
        std::string canonical;
    };
    const Case cases[] = {
        // text                                   canonical dump
        {"0", "0"},
        {"-0", "-0"},
        {"1", "1"},
        {"-1", "-1"},
        {"1.5", "1.5"},
        {"-12.25e2", "-1225"},
        {"1E2", "100"},
        {"1e+2", "100"},
        {"1e-2", "0.01"},
        {"0.1", "0.10000000000000001"},
        {"0e0", "0"},
        {"-0.0e-7", "-0"},
        {"123456789012345678", "1.2345678901234568e+17"},
        {"9007199254740993", "9007199254740992"},
        {"12345678901234567890123", "1.2345678901234568e+22"},
        {"0.000000000000000000000000000001", "1.0000000000000001e-30"},
        {"2.2250738585072011e-308", "2.2250738585072009e-308"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "4.9406564584124654e-324"},
        {"1e400", "inf"},
        {"-1e400", "-inf"},
        {"1e-400", "0"},
        {"-1e-400", "-0"},
        {"1" + std::string(400, '0'), "inf"},
        {"1e99999999999999999999", "inf"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {"\"abc\"", "\"abc\""},
        {" \t\r\n1 \t\r\n", "1"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[1,2,3]", "[1,2,3]"},
        {" [ 1 , [ ] , { } , \"x\" ] ", "[1,[],{},\"x\"]"},
        {"{\"a\":1,\"b\":[true,false,null]}", "{\"a\":1,\"b\":[true,false,null]}"},
        {"{ \"a\" : { \"b\" : { } } }", "{\"a\":{\"b\":{}}}"},
        // Duplicate names are kept, in order.
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":1,\"b\":2,\"a\":3}"},
        // Escapes, in values and in names.
        {R"("\"\\\/\b\f\n\r\t")", "\"\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009\""},
        {R"({"\n\u0041":"\u0061"})", "{\"\\u000aA\":\"a\"}"},
        {R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
        {R"("\u20ac")", "\"\xE2\x82\xAC\""},
        {R"("\u07FF\u0800\uFFFF")", "\"\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\""},
        {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\udbff\udfff")", "\"\xF4\x8F\xBF\xBF\""},
        {R"("a\u0000b")", "\"a\""},
        // Bytes from 0x80 are taken as they are, even when not UTF-8.
        {"\"\xC3\xA9\xFF\x80\x7F\"", "\"\xC3\xA9\xFF\x80\x7F\""},
        {"[\"\xF0\x9F\x98\x80\"]", "[\"\xF0\x9F\x98\x80\"]"},
        {"[-1,0.5,-0.5e-1]", "[-1,0.5,-0.050000000000000003]"},
        {nested("[", "", "]", JSON_DEPTH_LIMIT), nested("[", "", "]", JSON_DEPTH_LIMIT)},
        {nested("{\"k\":", "1", "}", JSON_DEPTH_LIMIT),
         nested("{\"k\":", "1", "}", JSON_DEPTH_LIMIT)},
        {nested("[{\"k\":", "0", "}]", JSON_DEPTH_LIMIT / 2),
         nested("[{\"k\":", "0", "}]", JSON_DEPTH_LIMIT / 2)},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, since the nested and many-digit rows would otherwise flood a
        // failure message.
        SCOPED_TRACE(c.text.substr(0, 80));
        Parsed p(c.text);
        // Keeps a null tree away from the dump. A failure here ends the whole test, so later rows
        // are not tried.
        ASSERT_NE(p.val, nullptr);
        EXPECT_EQ(json_test_dump(p.val), c.canonical);
    }
}

// A rejected text must give null, not a partial tree. "\xC2\xA0" "1" is written as two literals
// because a hex escape takes in every hex digit that follows, the 1 included. The last row nests
// to JSON_DEPTH_LIMIT, a depth the accepting table allows, so what makes it invalid is the x after
// it.
TEST(JsonParse, RejectsInvalidTexts)
{
    // clang-format off
    const std::string cases[] = {
        "", " ", "\t\n", "[", "]", "{", "}", "[1", "[1,", "{\"a\"", "{\"a\":", "{\"a\":1",
        // Trailing and stray commas.
        "[1,]", "{\"a\":1,}", "[,1]", "[1,,2]", "{,}", "{,\"a\":1}", ",", "[,]",
        // Numbers.
        "01", "-01", "00", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1e-", "-", "--1", "0x10",
        "1_000", "NaN", "nan", "Infinity", "-Infinity", "inf", "1e5.0", "0.1.2", "[-]", "[01]",
        "1 2", "- 1",
        // Literals.
        "True", "FALSE", "nul", "nulll", "tru", "truex", "n", "[nul]",
        // Structure.
        "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:1}", "{'a':1}", "'a'", "{\"a\":1 \"b\":2}",
        "{\"a\";1}", "[1]]", "{}}", "[1]x", "{} {}", "[}", "{]", "{\"a\":1]", "[1}",
        // White space outside the four.
        "\v1", "\f1", "1\v", "[1,\f2]", "\xC2\xA0" "1",
        // Strings.
        "\"abc", "\"", "\"\\\"", "\"a\x01\"", "\"tab\there\"", "\"line\nbreak\"", "\"\x1F\"",
        "\"\\x\"", "\"\\a\"", "\"\\'\"", "\"\\U0041\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\u\"",
        "\"\\", "{\"a\x02\":1}", "{\"\\q\":1}",
        // Lone and broken surrogates.
        "\"\\uD800\"", "\"\\uDC00\"", "\"\\uDFFF\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"",
        "\"\\uD800\\uD800\"", "\"\\uDBFF\\\"", "\"\\uD83D\\uDE0\"", "{\"\\uDE00\":1}",
        // Depth limit.
        nested("[", "", "]", JSON_DEPTH_LIMIT + 1),
        nested("{\"k\":", "1", "}", JSON_DEPTH_LIMIT + 1),
        nested("[", "1", "]", JSON_DEPTH_LIMIT) + "x",
    };
    // clang-format on
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        Parsed p(text);
        // The streamed dump is evaluated only when the expectation fails, that is, when there is a
        // tree to show.
        EXPECT_EQ(p.val, nullptr) << json_test_dump(p.val);
    }
}

TEST(JsonParse, NullTextGivesNull)
{
    // Calls the parser directly, because Parsed would have to build a std::string from a null
    // pointer, which is undefined.
    EXPECT_EQ(json_value_parse(nullptr), nullptr);
}

TEST(JsonParse, TextEndsAtFirstNul)
{
    // Passed on as a C string, so the text is [1] and the bytes after the NUL do not count as
    // trailing characters.
    const char text[] = "[1]\0garbage";
    Parsed p(text);
    ASSERT_NE(p.val, nullptr);
    EXPECT_EQ(json_test_dump(p.val), "[1]");

    // The text ends after the comma, leaving the array open, although the bytes behind the NUL
    // would have closed it.
    const char cut[] = "[1,\0 2]";
    EXPECT_EQ(Parsed(cut).val, nullptr);
}

// Compares with the compiler's own reading of the same literal, using == and no tolerance, so an
// error in the last bit fails.
TEST(JsonParse, NumbersAreExactDoubles)
{
    struct Case
    {
        const char *text;
        double value;
    };
    // The two long rows differ in their last digit. The first is exactly 1 + 2^-53, half way
    // between 1 and the next double, and goes to the even neighbour, 1.0. The second lies just
    // above the half-way point and must round up to 1.0000000000000002, so a parser that drops
    // late digits gets it wrong. 18446744073709551615 is 2^64 - 1 and rounds to 2^64.
    const Case cases[] = {
        {"0", 0.0},
        {"42", 42.0},
        {"-7", -7.0},
        {"3.14", 3.14},
        {"1e22", 1e22},
        {"1e23", 1e23},
        {"123456.789", 123456.789},
        {"0.30000000000000004", 0.30000000000000004},
        {"4503599627370497.5", 4503599627370497.5},
        {"9007199254740991", 9007199254740991.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"8.98846567431158e307", 8.98846567431158e307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        ASSERT_NE(p.val, nullptr);
        ASSERT_EQ(json_value_type(p.val), JSON_VALUE_NUMBER);
        EXPECT_EQ(json_value_number(p.val), c.value);
    }

    Parsed neg_zero("-0");
    ASSERT_NE(neg_zero.val, nullptr);
    // Negative zero compares equal to zero, so this line cannot tell them apart and signbit has
    // to.
    EXPECT_EQ(json_value_number(neg_zero.val), 0.0);
    EXPECT_TRUE(signbit(json_value_number(neg_zero.val)));
    Parsed zero("0");
    EXPECT_FALSE(signbit(json_value_number(zero.val)));
}

TEST(JsonParse, DuplicateNamesKeepOrderAndFindTakesFirst)
{
    Parsed p("{\"a\":1,\"b\":2,\"a\":3,\"\":4}");
    ASSERT_NE(p.val, nullptr);
    const json_object_t *obj = json_value_object(p.val);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(json_object_size(obj), 4u);
    // Of the two members named "a", with values 1 and 3, lookup gives the earlier. The empty
    // string is a name like any other.
    EXPECT_EQ(json_value_number(json_object_find("a", obj)), 1.0);
    EXPECT_EQ(json_value_number(json_object_find("", obj)), 4.0);
    EXPECT_EQ(json_object_find("c", obj), nullptr);

    const char *expected_names[] = {"a", "b", "a", ""};
    const double expected_values[] = {1, 2, 3, 4};
    const char *name;
    const json_value_t *val;
    // Index into both expected arrays, shared by the two walks: it climbs from 0 to 4 going
    // forward and falls back to 0 going backward.
    int i = 0;
    json_object_for_each(name, val, obj)
    {
        // Stops a walk that yields too many members before it reads past the expected arrays.
        ASSERT_LT(i, 4);
        EXPECT_STREQ(name, expected_names[i]);
        EXPECT_EQ(json_value_number(val), expected_values[i]);
        // Goes from a value back to its own member, so the second "a" is reached by its value even
        // though lookup by name stops at the first.
        EXPECT_STREQ(json_object_value_name(val, obj), expected_names[i]);
        i++;
    }
    EXPECT_EQ(i, 4);

    i = 4;
    json_object_for_each_prev(name, val, obj)
    {
        // Checked before the decrement, so that i never becomes a negative index.
        ASSERT_GT(i, 0);
        i--;
        EXPECT_STREQ(name, expected_names[i]);
        EXPECT_EQ(json_value_number(val), expected_values[i]);
    }
    EXPECT_EQ(i, 0);
}

// Both the name and the value hold an escaped NUL. Read as C strings they end there, so looking up
// "a" finds the member and its value reads as "x".
TEST(JsonParse, EmbeddedNulEndsCString)
{
    Parsed p(R"({"a\u0000b":"x\u0000y"})");
    ASSERT_NE(p.val, nullptr);
    const json_object_t *obj = json_value_object(p.val);
    EXPECT_STREQ(json_value_string(json_object_find("a", obj)), "x");
}

// One level past the limit and very far past it must both return null instead of exhausting the
// call stack. The three shapes are arrays left open, balanced arrays, and objects under an empty
// name.
TEST(JsonParse, HostileNestingGivesNull)
{
    const int depths[] = {JSON_DEPTH_LIMIT + 1, 100000};
    for (int depth : depths) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(Parsed(std::string(depth, '[')).val, nullptr);
        EXPECT_EQ(Parsed(nested("[", "", "]", depth)).val, nullptr);
        EXPECT_EQ(Parsed(nested("{\"\":", "0", "}", depth)).val, nullptr);
    }
}

TEST(JsonParse, LargeDocumentsParse)
{
    // Enough members and elements to span many arena blocks; every kind.
    std::string text = "{";
    for (int i = 0; i < 50000; i++) {
        if (i)
            text += ',';
        text += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"s\\n" +
                std::to_string(i) + "\",true,null,{\"x\":-0.5}]";
    }
    text += "}";
    Parsed p(text);
    ASSERT_NE(p.val, nullptr);
    const json_object_t *obj = json_value_object(p.val);
    ASSERT_EQ(json_object_size(obj), 50000u);
    // A null position starts the backward walk at the last member.
    const json_value_t *last = json_object_prev_value(nullptr, obj);
    EXPECT_STREQ(json_object_value_name(last, obj), "key49999");
    EXPECT_EQ(json_test_dump(last), "[49999,\"s\\u000a49999\",true,null,{\"x\":-0.5}]");

    // A text of more than 100 MB: one long string.
    std::string big(105u << 20, 'a');
    // The quotes overwrite the first and last of the 110,100,480 letters, so the decoded string is
    // two bytes shorter than the text.
    big.front() = '"';
    big.back() = '"';
    Parsed s(big);
    ASSERT_NE(s.val, nullptr);
    EXPECT_EQ(strlen(json_value_string(s.val)), big.size() - 2);
}

TEST(JsonParse, StringsAcrossBlockBoundariesDecode)
{
    // Names and values of every length from 0 to 200 bytes, plain and with
    // escapes, so that some of them straddle the end of each memory block
    // the tree is built in.
    struct Piece
    {
        // The piece as spelled in the JSON text, and next to it the bytes it must decode to.
        const char *json;
        const char *decoded;
    };
    // clang-format off
    const Piece pieces[] = {
        {"a", "a"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\u00e9", "\xC3\xA9"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\\n", "\n"}, {"xyz", "xyz"},
    };
    // clang-format on
    auto make = [&pieces](int seed, int length, std::string *json, std::string *decoded) {
        json->clear();
        decoded->clear();
        // Counts decoded bytes, not JSON characters. Pieces are added whole, so one of four bytes
        // may carry the result up to three bytes past length. Length 0 leaves both strings empty.
        for (int i = 0; decoded->size() < static_cast<size_t>(length); i++) {
            // A seed divisible by 3 gives a run of plain "a", because anything modulo 1 is 0.
            // Other seeds cycle through the seven pieces from seed % 7: seed 4 starts with the
            // surrogate pair, then the newline, "xyz" and "a".
            const Piece& p = pieces[(seed + i) % (seed % 3 == 0 ? 1 : 7)];
            *json += p.json;
            *decoded += p.decoded;
        }
    };

    std::string text = "[";
    std::vector<std::pair<std::string, std::string>> expected;
    // The two lengths wrap at different moduli, so names and values are paired in many length
    // combinations. The seeds i and i + 1 are never both divisible by 3, so at least one of the
    // two strings mixes in escapes.
    for (int i = 0; i < 6000; i++) {
        std::string name_json, name, value_json, value;
        make(i, i % 201, &name_json, &name);
        make(i + 1, (i * 7) % 203, &value_json, &value);
        text += std::string(i ? "," : "") + "{\"" + name_json + "\":\"" + value_json + "\"}";
        expected.emplace_back(name, value);
    }
    text += "]";

    Parsed p(text);
    ASSERT_NE(p.val, nullptr);
    const json_array_t *arr = json_value_array(p.val);
    ASSERT_EQ(json_array_size(arr), expected.size());
    const json_value_t *item = nullptr;
    for (const auto& e : expected) {
        // Null gives the first element. The size check above keeps this walk from running past the
        // end of the array.
        item = json_array_next_value(item, arr);
        const json_object_t *obj = json_value_object(item);
        ASSERT_EQ(json_object_size(obj), 1u);
        ASSERT_EQ(std::string(json_object_next_name(nullptr, obj)), e.first);
        ASSERT_EQ(std::string(json_value_string(json_object_next_value(nullptr, obj))), e.second);
    }
}

// Compares the second dump with the first, not with the input, because dumping changes the
// spelling: the surrogate pair, for one, comes out as raw UTF-8. What must hold is that a dumped
// text parses and dumps to itself.
TEST(JsonParse, DumpParseRoundTrip)
{
    const char *texts[] = {
        R"({"a":[1,2.5,-3e-5,{"b":"\u0001\"\\"}],"c":{},"d":[],"a":null})",
        R"([true,false,null,"\ud83d\ude00",{"":{"":[[]]}}])",
        R"("plain")",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        Parsed first(text);
        ASSERT_NE(first.val, nullptr);
        std::string dumped = json_test_dump(first.val);
        Parsed second(dumped);
        ASSERT_NE(second.val, nullptr);
        EXPECT_EQ(json_test_dump(second.val), dumped);
    }
}

} // namespace
