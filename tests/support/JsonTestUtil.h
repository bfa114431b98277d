#pragma once

#include <math.h>
#include <stdio.h>

#include <string>

#include "workflow/json_parser.h"

// A canonical text of a tree for comparisons in tests and fuzz targets:
// strings escape '"', '\\' and bytes below 0x20 as \u00XX, numbers use %.17g
// (so -0 shows as such), no blanks. Infinities are written as `inf`, or as
// the given text (the fuzz targets pass "1e999" so that the text parses
// again).
inline void json_test_dump(const json_value_t *val, std::string *out, const char *inf = "inf");

inline void json_test_dump_string(const char *s, std::string *out)
{
    out->push_back('"');
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out->append(buf);
        } else
            out->push_back(static_cast<char>(c));
    }
    out->push_back('"');
}

inline void json_test_dump(const json_value_t *val, std::string *out, const char *inf)
{
    switch (json_value_type(val)) {
    case JSON_VALUE_STRING: json_test_dump_string(json_value_string(val), out); break;
    case JSON_VALUE_NUMBER:
    {
        double d = json_value_number(val);
        char buf[40];
        if (isinf(d))
            snprintf(buf, sizeof buf, "%s%s", d < 0 ? "-" : "", inf);
        else
            snprintf(buf, sizeof buf, "%.17g", d);
        out->append(buf);
        break;
    }
    case JSON_VALUE_OBJECT:
    {
        const json_object_t *obj = json_value_object(val);
        const char *name;
        const json_value_t *v;
        bool first = true;
        out->push_back('{');
        json_object_for_each(name, v, obj)
        {
            if (!first)
                out->push_back(',');
            first = false;
            json_test_dump_string(name, out);
            out->push_back(':');
            json_test_dump(v, out, inf);
        }
        out->push_back('}');
        break;
    }
    case JSON_VALUE_ARRAY:
    {
        const json_array_t *arr = json_value_array(val);
        const json_value_t *v;
        bool first = true;
        out->push_back('[');
        json_array_for_each(v, arr)
        {
            if (!first)
                out->push_back(',');
            first = false;
            json_test_dump(v, out, inf);
        }
        out->push_back(']');
        break;
    }
    case JSON_VALUE_TRUE: out->append("true"); break;
    case JSON_VALUE_FALSE: out->append("false"); break;
    case JSON_VALUE_NULL: out->append("null"); break;
    default: out->append("?"); break;
    }
}

inline std::string json_test_dump(const json_value_t *val, const char *inf = "inf")
{
    std::string out;
    json_test_dump(val, &out, inf);
    return out;
}
