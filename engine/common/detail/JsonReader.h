#pragma once

#include <stddef.h>

#include "common/detail/JsonArena.h"
#include "common/detail/JsonNode.h"

namespace common_detail
{

// One strict RFC 8259 parse of a NUL-terminated text into a new tree whose
// nodes come from one arena. The nesting is tracked on an explicit stack of
// JSON_DEPTH_LIMIT entries, so no input can deepen the C++ stack.
class JsonReader
{
public:
    // text[len] is the text's terminating NUL.
    JsonReader(const char *text, size_t len) : p_(text), end_(text + len), arena_(len) {}

    // The new tree, or null (nothing left allocated) on a syntax error, a
    // nesting deeper than JSON_DEPTH_LIMIT or allocation failure.
    json_value *parse();

private:
    bool parse_tree(Node *root);
    Node *new_node();
    Node *new_member();
    bool parse_string_value(Node *node);
    void release(Node *node, Place place);
    bool parse_number(json_value *val);
    bool parse_literal(json_value *val);
    void skip_space();

    const char *p_;
    const char *end_;
    JsonArena arena_;
    size_t node_size_ = 0; // bytes of the newest node's allocation
};

// Finds the closing quote of the string body that starts at s (just past the
// opening quote). Null when a raw byte below 0x20 (the terminating NUL
// included) comes first. *escaped tells whether the body holds a backslash;
// the escapes themselves are checked by decode_string.
const char *scan_string(const char *s, const char *end, bool *escaped);

// Decodes the escaped body [s, q) into out (room for q - s bytes); returns
// the decoded length, or -1 on a bad escape or a lone surrogate.
long decode_string(const char *s, const char *q, char *out);

enum DecodeResult
{
    DECODE_OK,
    DECODE_NO_ROOM,
    DECODE_BAD,
};

// One pass over the string body at *s (just past the opening quote, text
// ending at end): checks it, decodes it into [out, out_end) and on
// DECODE_OK leaves *s at the closing quote and the decoded length in *len.
// DECODE_NO_ROOM when out_end comes first (out holds garbage then),
// DECODE_BAD on a raw control byte, a bad escape, a lone surrogate or the
// end of the text.
DecodeResult decode_into(const char **s, const char *end, char *out, char *out_end, size_t *len);

} // namespace common_detail
