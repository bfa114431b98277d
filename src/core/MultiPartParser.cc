#include "MultiPartParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvel
{

namespace
{

// Values as stored in multipart_parser::state.
enum state : unsigned char
{
    // Numbering starts at 1, so a zeroed state is invalid too. multipart_parser_execute checks the
    // range from s_start to s_end, so a new state has to go between those two.
    s_uninitialized = 1,
    s_start,
    s_start_boundary,
    s_header_field_start,
    s_header_field,
    s_headers_almost_done,
    s_header_value_start,
    s_header_value,
    s_header_value_almost_done,
    s_part_data_start,
    s_part_data,
    s_part_data_almost_boundary,
    s_part_data_boundary,
    s_part_data_almost_end,
    s_part_data_end,
    s_part_data_final_hyphen,
    s_end,
};

constexpr char CR = '\r';
constexpr char LF = '\n';

inline int notify(multipart_parser* p, multipart_notify_cb cb)
{
    return cb ? cb(p) : 0;
}

// Dropping empty runs lets the states emit at every separator without a check: a CR that is the
// first byte of a piece gives length 0 and no call.
inline int emit(multipart_parser* p, multipart_data_cb cb, const char* at, size_t len)
{
    return (cb && len > 0) ? cb(p, at, len) : 0;
}

// Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61). A digit, an underscore or a blank in a header
// name stops the parse.
inline bool is_header_name_byte(char c)
{
    char l = static_cast<char>(c | 0x20);
    return (l >= 'a' && l <= 'z') || c == '-';
}

}  // namespace

multipart_parser* multipart_parser_init(const char* boundary,
                                        const multipart_parser_settings* settings)
{
    size_t blen = strlen(boundary);
    // Record, boundary with NUL, then look-behind (CR LF plus the boundary;
    // a few spare bytes).
    void* mem = malloc(sizeof(multipart_parser) + blen + 1 + blen + 8);
    if (!mem)
        return nullptr;

    multipart_parser* p = static_cast<multipart_parser*>(mem);
    memcpy(p->multipart_boundary, boundary, blen + 1);
    p->data = nullptr;
    p->index = 0;
    p->boundary_length = blen;
    p->state = s_start;
    p->settings = settings;
    p->header_bytes = 0;
    p->header_limit = SIZE_MAX;
    p->lookbehind = p->multipart_boundary + blen + 1;
    return p;
}

void multipart_parser_free(multipart_parser* p)
{
    free(p);
}

void multipart_parser_set_data(multipart_parser* p, void* data)
{
    p->data = data;
}

void* multipart_parser_get_data(multipart_parser* p)
{
    return p->data;
}

size_t multipart_parser_execute(multipart_parser* p, const char* buf, size_t len)
{
    if (len == 0 || p->state < s_start || p->state > s_end)
        return 0;

    const multipart_parser_settings* s = p->settings;
    const char* B = p->multipart_boundary;
    const size_t blen = p->boundary_length;
    size_t mark = 0;
    size_t i = 0;

    // A callback's non-zero return stops the parse at the byte being handled.
// clang-format off
#define MP_NOTIFY(cb)                                                                  \
    do                                                                                 \
    {                                                                                  \
        if (notify(p, s->cb) != 0)                                                     \
            return i;                                                                  \
    } while (0)
#define MP_EMIT(cb, at, n)                                                             \
    do                                                                                 \
    {                                                                                  \
        if (emit(p, s->cb, (at), (n)) != 0)                                            \
            return i;                                                                  \
    } while (0)
    // clang-format on

    while (i < len)
    {
        const char c = buf[i];
        const bool last = (i == len - 1);
        // The state this byte is consumed in (a state that hands the byte
        // on continues the loop and takes this again).
        const unsigned char consumer = p->state;

        switch (p->state)
        {
        case s_start:
            p->index = 0;
            p->state = s_start_boundary;
            continue;  // same byte

        case s_start_boundary:
            if (p->index < blen)
            {
                if (c != B[p->index])
                    return i;
                p->index++;
            }
            else if (p->index == blen)
            {
                if (c != CR)
                    return i;
                p->index++;
            }
            else
            {
                if (c != LF)
                    return i;
                p->index = 0;
                p->header_bytes = 0;
                p->state = s_header_field_start;
                MP_NOTIFY(on_part_data_begin);
            }
            break;

        case s_header_field_start:
            // An empty line ends the headers. It is recognised here, at the
            // start of a line, so that a header line without a colon is an
            // error rather than a silent end of the headers whose outcome
            // would depend on where the body was cut into pieces.
            if (c == CR)
            {
                p->state = s_headers_almost_done;
                break;
            }
            mark = i;
            p->state = s_header_field;
            continue;  // same byte

        case s_header_field:
            if (c == ':')
            {
                MP_EMIT(on_header_field, buf + mark, i - mark);
                p->state = s_header_value_start;
                break;
            }
            if (!is_header_name_byte(c))
                return i;  // CR included: a header line needs a colon
            if (last)
                MP_EMIT(on_header_field, buf + mark, i + 1 - mark);
            break;

        case s_headers_almost_done:
            if (c != LF)
                return i;
            p->state = s_part_data_start;
            break;

        case s_header_value_start:
            if (c == ' ')
                break;
            mark = i;
            p->state = s_header_value;
            continue;  // same byte

        case s_header_value:
            if (c == CR)
            {
                MP_EMIT(on_header_value, buf + mark, i - mark);
                p->state = s_header_value_almost_done;
                break;
            }
            if (last)
                MP_EMIT(on_header_value, buf + mark, i + 1 - mark);
            break;

        case s_header_value_almost_done:
            if (c != LF)
                return i;
            p->state = s_header_field_start;
            MP_NOTIFY(on_header_end);
            break;

        case s_part_data_start:
            MP_NOTIFY(on_headers_complete);
            mark = i;
            p->state = s_part_data;
            continue;  // same byte

        case s_part_data:
            if (c == CR)
            {
                MP_EMIT(on_part_data, buf + mark, i - mark);
                p->lookbehind[0] = CR;
                mark = i;
                p->state = s_part_data_almost_boundary;
                break;
            }
            if (last)
                MP_EMIT(on_part_data, buf + mark, i + 1 - mark);
            break;

        case s_part_data_almost_boundary:
            if (c == LF)
            {
                p->lookbehind[1] = LF;
                p->index = 0;
                p->state = s_part_data_boundary;
                break;
            }
            // A lone CR is data; this byte is examined again as data.
            MP_EMIT(on_part_data, p->lookbehind, 1);
            mark = i;
            p->state = s_part_data;
            continue;

        case s_part_data_boundary:
            if (p->index < blen && c == B[p->index])
            {
                p->lookbehind[2 + p->index] = c;
                if (++p->index == blen)
                {
                    MP_NOTIFY(on_part_data_end);
                    p->state = s_part_data_almost_end;
                }
                break;
            }
            // Not a delimiter after all: what was held back is data, and this
            // byte is examined again (it may start a delimiter itself).
            MP_EMIT(on_part_data, p->lookbehind, 2 + p->index);
            mark = i;
            p->state = s_part_data;
            continue;

        case s_part_data_almost_end:
            if (c == '-')
                p->state = s_part_data_final_hyphen;
            else if (c == CR)
                p->state = s_part_data_end;
            else
                return i;
            break;

        case s_part_data_end:
            if (c != LF)
                return i;
            p->header_bytes = 0;
            p->state = s_header_field_start;
            MP_NOTIFY(on_part_data_begin);
            break;

        case s_part_data_final_hyphen:
            if (c != '-')
                return i;
            p->state = s_end;
            MP_NOTIFY(on_body_end);
            break;

        case s_end:
            break;

        default:
            return i;
        }
        if (consumer >= s_header_field_start && consumer <= s_header_value_almost_done &&
            ++p->header_bytes > p->header_limit)
            return i;
        ++i;
    }

#undef MP_NOTIFY
#undef MP_EMIT
    return len;
}

}  // namespace morvel
