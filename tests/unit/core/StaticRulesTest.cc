/*
 * Table tests for the rules that pick the answer to a static file request: the whole file, a part
 * of it, or 304, 412 or 416. The functions take header text and facts about the file as plain
 * arguments, so no server or file is needed. Ranges, entity tag lists and If-Range are first
 * tested alone, then decide_static is given all the headers together to pin down which one wins.
 * Each row runs under a SCOPED_TRACE, and the checks are non-fatal, so one bad row doesn't hide
 * the next.
 */
#include "core/detail/StaticRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using morvel::StringPiece;
using morvel::detail::decide_static;
using morvel::detail::entity_tags_match;
using morvel::detail::if_range_holds;
using morvel::detail::RangeAnswer;
using morvel::detail::resolve_range;
using morvel::detail::StaticAnswer;
using morvel::detail::StaticConditions;
using morvel::detail::StaticValidators;

namespace
{

// Turns the answer into a word so that a failed EXPECT_STREQ prints something readable rather than
// the raw value of a scoped enum.
const char* answer_name(RangeAnswer a)
{
    switch (a)
    {
    case RangeAnswer::kWhole:
        return "whole";
    case RangeAnswer::kPartial:
        return "partial";
    case RangeAnswer::kUnsatisfiable:
        return "unsatisfiable";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks switches over enums can point out a newly added enumerator.
    return "?";
}

// Same idea for the final decision, shown as the HTTP status that each answer stands for.
const char* answer_name(StaticAnswer a)
{
    switch (a)
    {
    case StaticAnswer::kWhole:
        return "200";
    case StaticAnswer::kPartial:
        return "206";
    case StaticAnswer::kNotModified:
        return "304";
    case StaticAnswer::kPreconditionFailed:
        return "412";
    case StaticAnswer::kUnsatisfiable:
        return "416";
    }
    return "?";
}

// Short forms for the rows of RangeTable. They name RangeAnswer values only; StaticAnswer has its
// own kWhole and kPartial, reached through the alias A further down.
constexpr RangeAnswer kWhole = RangeAnswer::kWhole;
constexpr RangeAnswer kPartial = RangeAnswer::kPartial;
constexpr RangeAnswer kUnsat = RangeAnswer::kUnsatisfiable;

}  // namespace

// Separates two ways of not getting a part. A value that is malformed, uses another unit or holds
// several ranges is ignored and gives kWhole; a well-formed single range that selects no byte
// gives kUnsatisfiable.
TEST(StaticRules, RangeTable)
{
    // 2^40 is 1099511627776, so "bytes=1099511627775-" names exactly the last byte. Positions of
    // this size show that the arithmetic isn't cut to 32 bits.
    const uint64_t big = uint64_t(1) << 40;
    struct Case
    {
        // A std::string rather than a char pointer, because the last row ends in a NUL byte: nine
        // characters of "bytes=0-4" plus the NUL make the explicit length 10. A C string would
        // lose it and the row would wrongly look valid.
        std::string value;
        uint64_t size;
        RangeAnswer answer;
        // Both positions are inclusive. They are 0 in rows that expect no part, where they aren't
        // compared.
        uint64_t first;
        uint64_t last;
    };
    // For size 10, "bytes=-3" starts at 10 - 3 = 7 and ends at 9, while "bytes=5-100" keeps its
    // start and has its end cut to 9. Syntax is judged before size: "bytes=5-3" is ignored even
    // for an empty file, where the valid "bytes=0-" is unsatisfiable. Numbers beyond 64 bits must
    // saturate rather than wrap or be rejected: as an end or a suffix length they reach the file's
    // edge, as a start they lie past it.
    const Case cases[] = {
        // the three forms
        {"bytes=0-4", 10, kPartial, 0, 4},
        {"bytes=2-", 10, kPartial, 2, 9},
        {"bytes=-3", 10, kPartial, 7, 9},
        // edges
        {"bytes=0-0", 10, kPartial, 0, 0},
        {"bytes=9-9", 10, kPartial, 9, 9},
        {"bytes=9-", 10, kPartial, 9, 9},
        {"bytes=0-9", 10, kPartial, 0, 9},
        {"bytes=-1", 10, kPartial, 9, 9},
        {"bytes=-10", 10, kPartial, 0, 9},
        {"bytes=007-008", 10, kPartial, 7, 8},
        {"bytes=-5", big, kPartial, big - 5, big - 1},
        {"bytes=1099511627775-", big, kPartial, big - 1, big - 1},
        // a last position past the end is clamped; a long suffix is all
        {"bytes=5-100", 10, kPartial, 5, 9},
        {"bytes=0-10", 10, kPartial, 0, 9},
        {"bytes=-11", 10, kPartial, 0, 9},
        {"bytes=0-4", 3, kPartial, 0, 2},
        // numbers too large for 64 bits are still positions
        {"bytes=0-18446744073709551615", 10, kPartial, 0, 9},
        {"bytes=0-99999999999999999999999999", 10, kPartial, 0, 9},
        {"bytes=-99999999999999999999999999", 10, kPartial, 0, 9},
        {"bytes=99999999999999999999999999-", 10, kUnsat, 0, 0},
        {"bytes=18446744073709551615-18446744073709551615", 10, kUnsat, 0, 0},
        // past the end, zero suffix, empty file
        {"bytes=10-", 10, kUnsat, 0, 0},
        {"bytes=10-20", 10, kUnsat, 0, 0},
        {"bytes=-0", 10, kUnsat, 0, 0},
        {"bytes=-000", 10, kUnsat, 0, 0},
        {"bytes=0-", 0, kUnsat, 0, 0},
        {"bytes=0-0", 0, kUnsat, 0, 0},
        {"bytes=-1", 0, kUnsat, 0, 0},
        // invalid: last before first
        {"bytes=5-3", 10, kWhole, 0, 0},
        {"bytes=5-3", 0, kWhole, 0, 0},
        // more than one range: served whole
        {"bytes=0-1,3-4", 10, kWhole, 0, 0},
        {"bytes=0-1, 3-4", 10, kWhole, 0, 0},
        {"bytes=0-1,-2", 10, kWhole, 0, 0},
        {"bytes=0-1,0-1", 10, kWhole, 0, 0},
        {"bytes=0-1,junk", 10, kWhole, 0, 0},
        // empty list elements are skipped, an empty set is no range
        {"bytes=0-4,", 10, kPartial, 0, 4},
        {"bytes=, 0-4", 10, kPartial, 0, 4},
        {"bytes=,,0-4,,", 10, kPartial, 0, 4},
        {"bytes=", 10, kWhole, 0, 0},
        {"bytes=,,", 10, kWhole, 0, 0},
        {"bytes= , ", 10, kWhole, 0, 0},
        // white space around the value and the elements, not inside them
        {" bytes=0-4 ", 10, kPartial, 0, 4},
        {"\tbytes=0-4\t", 10, kPartial, 0, 4},
        {"bytes= 0-4", 10, kPartial, 0, 4},
        {"bytes=0-4 ,", 10, kPartial, 0, 4},
        {"bytes= -3", 10, kPartial, 7, 9},
        {"bytes=0 -4", 10, kWhole, 0, 0},
        {"bytes=0- 4", 10, kWhole, 0, 0},
        {"bytes=- 3", 10, kWhole, 0, 0},
        {"bytes =0-4", 10, kWhole, 0, 0},
        {"bytes=0-\n4", 10, kWhole, 0, 0},
        // the unit: bytes in any case, nothing else
        {"Bytes=0-4", 10, kPartial, 0, 4},
        {"BYTES=0-4", 10, kPartial, 0, 4},
        {"items=0-4", 10, kWhole, 0, 0},
        {"byte=0-4", 10, kWhole, 0, 0},
        {"bytess=0-4", 10, kWhole, 0, 0},
        {"bytes0-4", 10, kWhole, 0, 0},
        {"bytes:0-4", 10, kWhole, 0, 0},
        {"=0-4", 10, kWhole, 0, 0},
        {"0-4", 10, kWhole, 0, 0},
        {"", 10, kWhole, 0, 0},
        // junk
        {"bytes=0-4x", 10, kWhole, 0, 0},
        {"bytes=x0-4", 10, kWhole, 0, 0},
        {"bytes=a-4", 10, kWhole, 0, 0},
        {"bytes=0x1-4", 10, kWhole, 0, 0},
        {"bytes=+1-4", 10, kWhole, 0, 0},
        {"bytes=--3", 10, kWhole, 0, 0},
        {"bytes=0--3", 10, kWhole, 0, 0},
        {"bytes=1-2-3", 10, kWhole, 0, 0},
        {"bytes=-", 10, kWhole, 0, 0},
        {"bytes=4", 10, kWhole, 0, 0},
        {"bytes=0-4=", 10, kWhole, 0, 0},
        {"bytes=0-4;x", 10, kWhole, 0, 0},
        {"bytes=1.5-4", 10, kWhole, 0, 0},
        {"bytes=-3-", 10, kWhole, 0, 0},
        {std::string("bytes=0-4\0", 10), 10, kWhole, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("\"" + c.value + "\" size " + std::to_string(c.size));
        // Start values that no partial row expects, so a position that resolve_range fails to
        // write shows up as a mismatch.
        uint64_t first = 12345;
        uint64_t last = 67890;
        RangeAnswer answer = resolve_range(StringPiece(c.value), c.size, &first, &last);
        EXPECT_STREQ(answer_name(answer), answer_name(c.answer));
        // The positions are checked only where a part is expected; the table makes no promise
        // about their content after the other answers.
        if (c.answer == kPartial)
        {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

// Runs each header value through both comparisons. The weak one disregards a W/ prefix, the strong
// one refuses a tag that carries it. So W/"abc" matches "abc" weakly only, while the list W/"abc",
// "abc" also matches strongly through its second element.
TEST(StaticRules, EntityTagLists)
{
    struct Case
    {
        std::string value;
        // The quotes are part of the tag, here as in the header value.
        std::string etag;   // the file's strong tag
        bool weak_match;    // If-None-Match
        bool strong_match;  // If-Match
    };
    // A match can't be returned as soon as it is found: "abc", junk must fail although its first
    // element matches, so the list has to be read to its end. Nor can the value be split at commas
    // beforehand, since "a,b" is one tag. Inside the quotes, space, tab and DEL (0x7F) make the
    // list malformed, while letter case and bytes above 0x7F simply count in an exact comparison.
    const Case cases[] = {
        {"\"abc\"", "\"abc\"", true, true},
        {"W/\"abc\"", "\"abc\"", true, false},
        {"\"xyz\"", "\"abc\"", false, false},
        {"\"ABC\"", "\"abc\"", false, false},
        {"\"abc \"", "\"abc\"", false, false},
        // "*" names whatever exists, alone only
        {"*", "\"abc\"", true, true},
        {" * ", "\"abc\"", true, true},
        {"*, \"abc\"", "\"abc\"", false, false},
        {"**", "\"abc\"", false, false},
        // lists
        {"\"xyz\", \"abc\"", "\"abc\"", true, true},
        {"\"xyz\",\"abc\"", "\"abc\"", true, true},
        {"\"abc\", \"xyz\"", "\"abc\"", true, true},
        {" \"xyz\" ,\t\"abc\" ", "\"abc\"", true, true},
        {"\"xyz\", W/\"abc\"", "\"abc\"", true, false},
        {"W/\"abc\", \"abc\"", "\"abc\"", true, true},
        {"W/\"xyz\", W/\"uvw\"", "\"abc\"", false, false},
        {",, \"abc\" ,,", "\"abc\"", true, true},
        // a comma inside the quotes belongs to the tag
        {"\"a,b\"", "\"a,b\"", true, true},
        {"\"a,b\"", "\"a\"", false, false},
        {"\"a\", \"b\"", "\"a,b\"", false, false},
        // the empty tag and bytes above 0x7F are tags too
        {"\"\"", "\"\"", true, true},
        {"\"\xc3\xa9t\xc3\xa9\"", "\"\xc3\xa9t\xc3\xa9\"", true, true},
        // malformed lists name nothing, even with a match in them
        {"abc", "\"abc\"", false, false},
        {"\"abc", "\"abc\"", false, false},
        {"abc\"", "\"abc\"", false, false},
        {"'abc'", "\"abc\"", false, false},
        {"w/\"abc\"", "\"abc\"", false, false},
        {"W/ \"abc\"", "\"abc\"", false, false},
        {"W\"abc\"", "\"abc\"", false, false},
        {"\"abc\"\"abc\"", "\"abc\"", false, false},
        {"\"abc\" \"abc\"", "\"abc\"", false, false},
        {"\"abc\" junk", "\"abc\"", false, false},
        {"\"abc\", junk", "\"abc\"", false, false},
        {"junk, \"abc\"", "\"abc\"", false, false},
        {"\"a b\"", "\"a b\"", false, false},
        {"\"a\x7f\"", "\"a\x7f\"", false, false},
        {"\"a\tb\"", "\"a\tb\"", false, false},
        // no tag at all
        {"", "\"abc\"", false, false},
        {" , ,", "\"abc\"", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("value [" + c.value + "] etag [" + c.etag + "]");
        // The last argument selects the comparison: false for weak, true for strong.
        EXPECT_EQ(entity_tags_match(StringPiece(c.value), StringPiece(c.etag), false),
                  c.weak_match);
        EXPECT_EQ(entity_tags_match(StringPiece(c.value), StringPiece(c.etag), true),
                  c.strong_match);
    }
}

// If-Range carries either one entity tag or one date, and the range is honoured only if it
// identifies the file exactly as it is now. Anything unreadable counts as not holding, which falls
// back to sending the whole file.
TEST(StaticRules, IfRange)
{
    // In seconds since the epoch, the unit the parsed header dates are compared in.
    const int64_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case
    {
        const char* value;
        bool has_mtime;
        bool holds;
    };
    // The date must equal the mtime: one second later fails just as one second earlier does,
    // unlike If-Unmodified-Since, which accepts a later date. All three HTTP date forms are read,
    // with the two-digit year 94 taken as 1994, but a date without its GMT is refused. When the
    // file has no mtime a date can't hold, yet a matching tag still does.
    const Case cases[] = {
        {"\"abc\"", true, true},
        {" \"abc\" ", true, true},
        {"\"abc\"", false, true},
        {"W/\"abc\"", true, false},  // weak tags never match strongly
        {"\"xyz\"", true, false},
        {"\"abc\", \"abc\"", true, false},  // one validator, not a list
        {"\"abc", true, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, true},
        {"Sun Nov  6 08:49:37 1994", true, true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", false, false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", true, false},
        {"Sun, 06 Nov 1994 08:49:38 GMT", true, false},
        {"Sun, 06 Nov 1994 08:49:37", true, false},
        {"junk", true, false},
        {"", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(if_range_holds(StringPiece(c.value), StringPiece("\"abc\""), c.has_mtime, mtime),
                  c.holds);
    }
}

// Describes one file, with tag "abc", size 10 and a fixed mtime, under many header combinations.
// The order is: If-Match, or else If-Unmodified-Since, may end in 412; then If-None-Match, or else
// If-Modified-Since, may end in 304; only then does Range count, and If-Range can switch it off.
// Changing that order breaks the rows named "before", "wins over" or "hides".
TEST(StaticRules, PreconditionsInOrder)
{
    // Dates one second apart test the exact boundary. An equal date counts as unmodified for both
    // date headers, so it passes If-Unmodified-Since and gives 304 for If-Modified-Since.
    const char* const same = "Sun, 06 Nov 1994 08:49:37 GMT";  // the file's mtime
    const char* const earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
    const char* const later = "Sun, 06 Nov 1994 08:49:38 GMT";
    const std::string etag = "\"abc\"";

    struct Case
    {
        const char* name;
        // In these header fields nullptr means the header is absent, while "" means it is present
        // but empty. The two differ in effect: an empty If-Match gives 412, and an empty
        // If-None-Match still keeps If-Modified-Since from being considered.
        const char* if_match;
        const char* if_unmodified_since;
        const char* if_none_match;
        const char* if_modified_since;
        const char* range;
        const char* if_range;
        bool has_mtime;
        StaticAnswer answer;
        // Default values let the rows without a part leave both positions out. Brace
        // initialisation of a struct with such defaults needs C++14 or later.
        uint64_t first = 0;
        uint64_t last = 0;
    };
    using A = StaticAnswer;
    // The row "range after passed preconditions" goes through each stage: If-Match holds,
    // If-None-Match names another tag, the date is therefore skipped, and "bytes=-2" of 10 bytes
    // gives 8 to 9. Dates that don't parse, including two dates joined by a comma, are ignored
    // instead of failing the request, and so are date conditions when the file has no mtime. In
    // "if-range mismatch hides 416", "bytes=50-" lies past the end, but the failed If-Range drops
    // the range before that can matter.
    const Case cases[] = {
        {"no headers", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        // If-Match, strong
        {"if-match equal", "\"abc\"", nullptr, nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"if-match star", "*", nullptr, nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"if-match other", "\"x\"", nullptr, nullptr, nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"if-match weak", "W/\"abc\"", nullptr, nullptr, nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"if-match empty", "", nullptr, nullptr, nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"if-match junk", "junk", nullptr, nullptr, nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        // If-Unmodified-Since, only without If-Match
        {"ius earlier", nullptr, earlier, nullptr, nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"ius same", nullptr, same, nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"ius later", nullptr, later, nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"ius invalid", nullptr, "yesterday", nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"ius list", nullptr, "Sun, 06 Nov 1994 08:49:36 GMT, Sun, 06 Nov 1994 08:49:36 GMT",
         nullptr, nullptr, nullptr, nullptr, true, A::kWhole},
        {"ius no mtime", nullptr, earlier, nullptr, nullptr, nullptr, nullptr, false, A::kWhole},
        {"if-match wins over ius", "\"abc\"", earlier, nullptr, nullptr, nullptr, nullptr, true,
         A::kWhole},
        // If-None-Match, weak
        {"inm equal", nullptr, nullptr, "\"abc\"", nullptr, nullptr, nullptr, true,
         A::kNotModified},
        {"inm weak", nullptr, nullptr, "W/\"abc\"", nullptr, nullptr, nullptr, true,
         A::kNotModified},
        {"inm star", nullptr, nullptr, "*", nullptr, nullptr, nullptr, true, A::kNotModified},
        {"inm list", nullptr, nullptr, "\"x\", \"abc\"", nullptr, nullptr, nullptr, true,
         A::kNotModified},
        {"inm other", nullptr, nullptr, "\"x\"", nullptr, nullptr, nullptr, true, A::kWhole},
        // If-Modified-Since, only without If-None-Match
        {"ims same", nullptr, nullptr, nullptr, same, nullptr, nullptr, true, A::kNotModified},
        {"ims later", nullptr, nullptr, nullptr, later, nullptr, nullptr, true, A::kNotModified},
        {"ims earlier", nullptr, nullptr, nullptr, earlier, nullptr, nullptr, true, A::kWhole},
        {"ims blanks", nullptr, nullptr, nullptr, " Sun, 06 Nov 1994 08:49:37 GMT ", nullptr,
         nullptr, true, A::kNotModified},
        {"ims invalid", nullptr, nullptr, nullptr, "Sun, 06 Nov 1994", nullptr, nullptr, true,
         A::kWhole},
        {"ims list", nullptr, nullptr, nullptr,
         "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", nullptr, nullptr, true,
         A::kWhole},
        {"ims no mtime", nullptr, nullptr, nullptr, later, nullptr, nullptr, false, A::kWhole},
        {"inm other wins over ims", nullptr, nullptr, "\"x\"", later, nullptr, nullptr, true,
         A::kWhole},
        {"empty inm wins over ims", nullptr, nullptr, "", later, nullptr, nullptr, true, A::kWhole},
        // 412 comes before 304
        {"if-match before inm", "\"x\"", nullptr, "\"abc\"", nullptr, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"ius before ims", nullptr, earlier, nullptr, later, nullptr, nullptr, true,
         A::kPreconditionFailed},
        {"if-match then inm", "\"abc\"", nullptr, "\"abc\"", nullptr, nullptr, nullptr, true,
         A::kNotModified},
        // 304 comes before any range
        {"inm before range", nullptr, nullptr, "\"abc\"", nullptr, "bytes=0-4", nullptr, true,
         A::kNotModified},
        {"inm before 416", nullptr, nullptr, "\"abc\"", nullptr, "bytes=50-", nullptr, true,
         A::kNotModified},
        {"412 before 416", "\"x\"", nullptr, nullptr, nullptr, "bytes=50-", nullptr, true,
         A::kPreconditionFailed},
        // Range and If-Range
        {"range", nullptr, nullptr, nullptr, nullptr, "bytes=0-4", nullptr, true, A::kPartial, 0,
         4},
        {"range after passed preconditions", "\"abc\"", nullptr, "\"x\"", earlier, "bytes=-2",
         nullptr, true, A::kPartial, 8, 9},
        {"range unsatisfiable", nullptr, nullptr, nullptr, nullptr, "bytes=10-", nullptr, true,
         A::kUnsatisfiable},
        {"range ignored", nullptr, nullptr, nullptr, nullptr, "bytes=0-1,3-4", nullptr, true,
         A::kWhole},
        {"if-range tag", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", "\"abc\"", true,
         A::kPartial, 2, 3},
        {"if-range date", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", same, true, A::kPartial,
         2, 3},
        {"if-range other tag", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", "\"x\"", true,
         A::kWhole},
        {"if-range weak tag", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", "W/\"abc\"", true,
         A::kWhole},
        {"if-range other date", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", later, true,
         A::kWhole},
        {"if-range date, no mtime", nullptr, nullptr, nullptr, nullptr, "bytes=2-3", same, false,
         A::kWhole},
        {"if-range mismatch hides 416", nullptr, nullptr, nullptr, nullptr, "bytes=50-", "\"x\"",
         true, A::kWhole},
        {"if-range alone", nullptr, nullptr, nullptr, nullptr, nullptr, "\"abc\"", true, A::kWhole},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Keeps absent and empty apart: null becomes a default-constructed piece, "" a piece made
        // from an empty string. Mapping both to the same piece would break the rows with an empty
        // If-Match or If-None-Match.
        auto view = [](const char* s) { return s ? StringPiece(s) : StringPiece(); };
        StaticConditions conditions;
        conditions.if_match = view(c.if_match);
        conditions.if_unmodified_since = view(c.if_unmodified_since);
        conditions.if_none_match = view(c.if_none_match);
        conditions.if_modified_since = view(c.if_modified_since);
        conditions.range = view(c.range);
        conditions.if_range = view(c.if_range);
        StaticValidators validators;
        validators.etag = StringPiece(etag);
        // When false, the mtime set below must have no influence, which the "no mtime" rows
        // confirm.
        validators.has_mtime = c.has_mtime;
        // The same instant as the string same, so the two have to be changed together.
        validators.mtime = 784111777;
        // Valid positions are 0 to 9, which makes "bytes=10-" the first start that can't be
        // satisfied.
        validators.size = 10;
        // Both start values lie outside the file's 0 to 9, so a partial answer that leaves either
        // one unset fails the comparison below.
        uint64_t first = 777;
        uint64_t last = 888;
        StaticAnswer answer = decide_static(conditions, validators, &first, &last);
        EXPECT_STREQ(answer_name(answer), answer_name(c.answer));
        // As in RangeTable, the positions have a defined meaning only for a partial answer.
        if (c.answer == StaticAnswer::kPartial)
        {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}
