#pragma once

// What the static routes answer, as pure functions of a file's validators
// and the request's Range and conditional header values: the reading of
// Range, entity-tag lists and If-Range, and the order in which the
// preconditions are evaluated (RFC 9110, sections 13.2.2 and 14). Nothing
// here touches a file or a message; HttpFile::send_static gathers the
// values and carries the decision out.

#include <cstdint>

#include "base/Timestamp.h"
#include "util/StrUtil.h"
#include "util/StringPiece.h"

namespace morvel
{
namespace detail
{

inline bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// value without the blanks and tabs around it.
inline StringPiece trim_ows(StringPiece value)
{
    const char* b = value.begin();
    const char* e = value.end();
    while (b < e && is_ows(*b))
        ++b;
    while (e > b && is_ows(e[-1]))
        --e;
    return StringPiece(b, static_cast<size_t>(e - b));
}

// A run of decimal digits at *p (at least one), advancing *p past it. The
// value saturates at UINT64_MAX: a position too large for any file is
// still a position, past the end of every file.
inline bool read_decimal(const char** p, const char* end, uint64_t* value)
{
    const char* q = *p;
    uint64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9')
    {
        unsigned digit = static_cast<unsigned>(*q - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
        ++q;
    }
    if (q == *p)
        return false;
    *p = q;
    *value = v;
    return true;
}

enum class RangeAnswer
{
    // No usable Range: the whole file, as without one. A value that is not
    // one byte range (malformed, another unit, several ranges, last before
    // first) is ignored.
    kWhole,
    // The bytes first to last, both included, last < size.
    kPartial,
    // A well-formed byte range that lies wholly past the end (any range of
    // an empty file, a suffix of 0 bytes): 416.
    kUnsatisfiable,
};

// A Range value against a representation of size bytes. The unit is
// "bytes" (in any letter case); the set holds exactly one of "a-b", "a-"
// and "-n", with blanks allowed around the list's elements and empty
// elements skipped as the list syntax allows. A last position past the
// end is clamped to it, a suffix longer than the file is the whole file.
inline RangeAnswer resolve_range(StringPiece value, uint64_t size, uint64_t* first, uint64_t* last)
{
    value = trim_ows(value);
    const char* p = value.begin();
    const char* end = value.end();
    const char* eq = p;
    while (eq < end && *eq != '=')
        ++eq;
    if (eq == end || !StrUtil::iequals(StringPiece(p, static_cast<size_t>(eq - p)), "bytes"))
        return RangeAnswer::kWhole;

    // The one non-empty element of the comma list.
    StringPiece spec;
    for (p = eq + 1;; ++p)
    {
        const char* comma = p;
        while (comma < end && *comma != ',')
            ++comma;
        StringPiece element = trim_ows(StringPiece(p, static_cast<size_t>(comma - p)));
        if (!element.empty())
        {
            if (spec.data() != nullptr)
                return RangeAnswer::kWhole;
            spec = element;
        }
        if (comma == end)
            break;
        p = comma;
    }
    if (spec.data() == nullptr)
        return RangeAnswer::kWhole;

    p = spec.begin();
    end = spec.end();
    if (*p == '-')
    {
        uint64_t suffix;
        ++p;
        if (!read_decimal(&p, end, &suffix) || p != end)
            return RangeAnswer::kWhole;
        if (suffix == 0 || size == 0)
            return RangeAnswer::kUnsatisfiable;
        *first = suffix >= size ? 0 : size - suffix;
        *last = size - 1;
        return RangeAnswer::kPartial;
    }

    uint64_t a;
    uint64_t b = UINT64_MAX;
    if (!read_decimal(&p, end, &a) || p == end || *p != '-')
        return RangeAnswer::kWhole;
    ++p;
    if (p != end && (!read_decimal(&p, end, &b) || p != end))
        return RangeAnswer::kWhole;
    if (b < a)
        return RangeAnswer::kWhole;
    if (a >= size)
        return RangeAnswer::kUnsatisfiable;
    *first = a;
    *last = b < size ? b : size - 1;
    return RangeAnswer::kPartial;
}

// One entity tag at *p: [W/] DQUOTE *etagc DQUOTE, where etagc is any byte
// from 0x21 up but DQUOTE and DEL. *opaque is the quoted part, quotes
// included.
inline bool read_entity_tag(const char** p, const char* end, bool* weak, StringPiece* opaque)
{
    const char* q = *p;
    *weak = false;
    if (end - q >= 2 && q[0] == 'W' && q[1] == '/')
    {
        *weak = true;
        q += 2;
    }
    if (q == end || *q != '"')
        return false;
    const char* start = q++;
    while (q < end && *q != '"')
    {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c < 0x21 || c == 0x7F)
            return false;
        ++q;
    }
    if (q == end)
        return false;
    ++q;
    *opaque = StringPiece(start, static_cast<size_t>(q - start));
    *p = q;
    return true;
}

// Whether an If-Match or If-None-Match value names the representation
// whose (strong) entity tag is etag, quotes included: "*" names any that
// exists; otherwise a comma list of tags, of which one must match. The
// strong comparison (If-Match) never matches a weak tag, the weak one
// (If-None-Match) ignores W/. A value that is neither "*" nor a well-formed
// list names nothing.
inline bool entity_tags_match(StringPiece value, const StringPiece& etag, bool strong)
{
    value = trim_ows(value);
    if (value == StringPiece("*", 1))
        return true;
    const char* p = value.begin();
    const char* end = value.end();
    bool found = false;
    for (;;)
    {
        while (p < end && (*p == ',' || is_ows(*p)))
            ++p;
        if (p == end)
            return found;
        bool weak;
        StringPiece opaque;
        if (!read_entity_tag(&p, end, &weak, &opaque))
            return false;
        if (opaque == etag && !(strong && weak))
            found = true;
        while (p < end && is_ows(*p))
            ++p;
        if (p != end && *p != ',')
            return false;
    }
}

// Whether an If-Range value lets a range through: an entity tag that
// matches etag strongly, or an HTTP date equal to the modification time
// (whole seconds; has_mtime false when the file has none to show).
inline bool if_range_holds(StringPiece value, const StringPiece& etag, bool has_mtime,
                           int64_t mtime)
{
    value = trim_ows(value);
    const char* p = value.begin();
    const char* end = value.end();
    if (p != end && (*p == '"' || (*p == 'W' && end - p >= 2 && p[1] == '/')))
    {
        bool weak;
        StringPiece opaque;
        return read_entity_tag(&p, end, &weak, &opaque) && p == end && !weak && opaque == etag;
    }
    Timestamp date = Timestamp::from_http_date_str(value.data(), value.size());
    return has_mtime && date.valid() &&
           static_cast<int64_t>(date.micro_sec_since_epoch() / 1000000) == mtime;
}

// The request's header values that decide a static reply; a view with a
// null data() is a header the request does not carry (one that is present
// but empty has a non-null, empty view). Several lines of one name are
// joined with ", ", as the list syntax reads them.
struct StaticConditions
{
    StringPiece if_match;
    StringPiece if_none_match;
    StringPiece if_modified_since;
    StringPiece if_unmodified_since;
    StringPiece range;
    StringPiece if_range;
};

// The file's side: its strong entity tag (quotes included), its
// modification time in whole seconds (has_mtime false when it cannot be
// written as an HTTP date, which then validates nothing) and its size.
struct StaticValidators
{
    StringPiece etag;
    bool has_mtime;
    int64_t mtime;
    uint64_t size;
};

enum class StaticAnswer
{
    kWhole,               // 200, the whole file
    kPartial,             // 206, bytes first to last
    kNotModified,         // 304
    kPreconditionFailed,  // 412
    kUnsatisfiable,       // 416
};

// A date header's instant in whole seconds, when it is one valid HTTP date.
inline bool date_seconds(const StringPiece& value, int64_t* seconds)
{
    StringPiece text = trim_ows(value);
    Timestamp date = Timestamp::from_http_date_str(text.data(), text.size());
    if (!date.valid())
        return false;
    *seconds = static_cast<int64_t>(date.micro_sec_since_epoch() / 1000000);
    return true;
}

// The answer to a GET, the preconditions taken in the order of RFC 9110
// section 13.2.2: If-Match (else If-Unmodified-Since), If-None-Match (else
// If-Modified-Since), then Range under If-Range. A date header that is not
// a valid date is ignored. *first and *last are set for kPartial only.
inline StaticAnswer decide_static(const StaticConditions& c, const StaticValidators& v,
                                  uint64_t* first, uint64_t* last)
{
    int64_t date;
    if (c.if_match.data() != nullptr)
    {
        if (!entity_tags_match(c.if_match, v.etag, true))
            return StaticAnswer::kPreconditionFailed;
    }
    else if (c.if_unmodified_since.data() != nullptr && v.has_mtime &&
             date_seconds(c.if_unmodified_since, &date) && v.mtime > date)
    {
        return StaticAnswer::kPreconditionFailed;
    }

    if (c.if_none_match.data() != nullptr)
    {
        if (entity_tags_match(c.if_none_match, v.etag, false))
            return StaticAnswer::kNotModified;
    }
    else if (c.if_modified_since.data() != nullptr && v.has_mtime &&
             date_seconds(c.if_modified_since, &date) && v.mtime <= date)
    {
        return StaticAnswer::kNotModified;
    }

    if (c.range.data() == nullptr)
        return StaticAnswer::kWhole;
    if (c.if_range.data() != nullptr && !if_range_holds(c.if_range, v.etag, v.has_mtime, v.mtime))
        return StaticAnswer::kWhole;
    switch (resolve_range(c.range, v.size, first, last))
    {
    case RangeAnswer::kPartial:
        return StaticAnswer::kPartial;
    case RangeAnswer::kUnsatisfiable:
        return StaticAnswer::kUnsatisfiable;
    case RangeAnswer::kWhole:
        break;
    }
    return StaticAnswer::kWhole;
}

}  // namespace detail
}  // namespace morvel
