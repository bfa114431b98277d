// json_value_parse on arbitrary bytes.
//
// Invariants checked:
// - an accepted text dumps, re-parses and dumps to the same canonical text;
//   its deep copy dumps the same; moving the first child of a container to
//   its end (remove, then append with type 0) keeps the size; everything is
//   freed (LeakSanitizer);
// - for ASCII-only texts, accept/reject agrees with nlohmann::json::accept,
//   the oracle, except for these legitimate differences:
//   * nesting deeper than JSON_DEPTH_LIMIT: we reject, nlohmann accepts;
//   * a number too large for a double: we accept it as +-infinity,
//     nlohmann rejects it ("number overflow").
//   Texts with bytes from 0x80 are not compared: nlohmann checks UTF-8, we
//   take those bytes unchecked.
// The text ends at the first NUL byte of the input (for both parsers).

#include <nlohmann/json.hpp>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "JsonTestUtil.h"
#include "workflow/json_parser.h"

namespace
{

// Canonical JSON text; infinities as 1e999 so that the text parses again.
std::string dump(const json_value_t *val)
{
    return json_test_dump(val, "1e999");
}

// Deepest bracket nesting outside strings (for texts of any validity).
int max_depth(const char *s)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (; *s; s++) {
        if (in_string) {
            if (*s == '\\' && s[1])
                s++;
            else if (*s == '"')
                in_string = false;
        } else if (*s == '"')
            in_string = true;
        else if (*s == '[' || *s == '{') {
            if (++depth > deepest)
                deepest = depth;
        } else if ((*s == ']' || *s == '}') && depth > 0)
            depth--;
    }
    return deepest;
}

bool has_infinity(const json_value_t *val)
{
    switch (json_value_type(val)) {
    case JSON_VALUE_NUMBER: return isinf(json_value_number(val));
    case JSON_VALUE_OBJECT:
    {
        const char *name;
        const json_value_t *v;
        json_object_for_each(name, v, json_value_object(val))
        {
            if (has_infinity(v))
                return true;
        }
        return false;
    }
    case JSON_VALUE_ARRAY:
    {
        const json_value_t *v;
        json_array_for_each(v, json_value_array(val))
        {
            if (has_infinity(v))
                return true;
        }
        return false;
    }
    default: return false;
    }
}

void check_accepted(json_value_t *val)
{
    std::string text = dump(val);
    json_value_t *again = json_value_parse(text.c_str());
    if (!again || dump(again) != text)
        __builtin_trap();
    json_value_destroy(again);

    json_value_t *copy = json_value_copy(val);
    if (!copy || dump(copy) != text)
        __builtin_trap();

    if (json_object_t *obj = json_value_object(copy)) {
        size_t n = json_object_size(obj);
        const json_value_t *first = json_object_next_value(nullptr, obj);
        if (first) {
            std::string name = json_object_value_name(first, obj);
            json_value_t *removed = json_object_remove(first, obj);
            if (!json_object_append(obj, name.c_str(), 0, removed) || json_object_size(obj) != n)
                __builtin_trap();
        }
    } else if (json_array_t *arr = json_value_array(copy)) {
        size_t n = json_array_size(arr);
        const json_value_t *first = json_array_next_value(nullptr, arr);
        if (first) {
            json_value_t *removed = json_array_remove(first, arr);
            if (!json_array_append(arr, 0, removed) || json_array_size(arr) != n)
                __builtin_trap();
        }
    }
    json_value_destroy(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));

    json_value_t *val = json_value_parse(text.c_str());
    bool ours = val != nullptr;

    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    if (ascii) {
        bool theirs = nlohmann::json::accept(text);
        if (ours != theirs) {
            bool too_deep = !ours && max_depth(text.c_str()) > JSON_DEPTH_LIMIT;
            bool overflow = ours && has_infinity(val);
            if (!too_deep && !overflow) {
                fprintf(stderr, "disagreement: ours %d, nlohmann %d\n", ours, theirs);
                __builtin_trap();
            }
        }
    }

    if (val)
        check_accepted(val);
    json_value_destroy(val);
    return 0;
}
