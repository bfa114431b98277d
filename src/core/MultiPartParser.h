#pragma once

#include <cstddef>

namespace morvel
{

// Byte-level parser of a multipart body (RFC 7578 layout, no preamble).
// It walks the body once, keeps only a boundary match counter and a small
// look-behind buffer, and reports names, values and data as pointers into the
// caller's buffer through the callbacks below. Nothing is held back between
// calls of multipart_parser_execute except look-behind bytes, so a body may be
// fed in consecutive pieces of any size.
//
// A parser is used by one thread at a time; parsers share no state.

struct multipart_parser;

// Data callbacks get the bytes of a header name, a header value or part data.
// A name, value or run of data may arrive in several pieces; the pieces joined
// are the whole. Pieces are never empty. A non-zero return stops the parse.
typedef int (*multipart_data_cb)(multipart_parser*, const char* at, size_t length);
typedef int (*multipart_notify_cb)(multipart_parser*);

// The parser keeps a pointer to this table; it must outlive the parser.
// A null entry is skipped.
struct multipart_parser_settings
{
    multipart_data_cb on_header_field;
    multipart_data_cb on_header_value;
    multipart_data_cb on_part_data;

    multipart_notify_cb on_part_data_begin;
    multipart_notify_cb on_headers_complete;
    multipart_notify_cb on_part_data_end;
    multipart_notify_cb on_body_end;
    // A header line has ended: its name and its value (none when the value
    // is empty) have been given in full.
    multipart_notify_cb on_header_end;
};

struct multipart_parser
{
    void* data;              // the caller's; never touched by the parser
    size_t index;            // boundary bytes matched in the current state
    size_t boundary_length;  // without the terminating NUL
    unsigned char state;
    const multipart_parser_settings* settings;
    // Bytes of the current part's header block so far, from the end of its
    // delimiter line to the end of the empty line. The parse stops at the
    // byte that would make it more than header_limit (SIZE_MAX after init;
    // the caller may lower it), so a part of endless header lines costs
    // bounded work before it is refused.
    size_t header_bytes;
    size_t header_limit;
    char* lookbehind;           // CR, LF and up to boundary_length bytes
    char multipart_boundary[];  // boundary copy with its NUL, then lookbehind
};

// Returns a parser in its start state with a copy of `boundary` (the full
// delimiter text, e.g. "--" followed by the Content-Type boundary), or null
// when memory runs out. One allocation; release it with multipart_parser_free.
multipart_parser* multipart_parser_init(const char* boundary,
                                        const multipart_parser_settings* settings);

void multipart_parser_free(multipart_parser* p);

// Feeds `len` bytes. Returns `len` when all were consumed, otherwise the
// position in `buf` of the byte at which the parse stopped (malformed input
// or a callback's non-zero return). Returns 0 for `len` 0 and for a parser in
// no valid state.
size_t multipart_parser_execute(multipart_parser* p, const char* buf, size_t len);

void multipart_parser_set_data(multipart_parser* p, void* data);
void* multipart_parser_get_data(multipart_parser* p);

}  // namespace morvel
