#include "common/detail/JsonReader.h"

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

#include "common/detail/Hex.h"
#include "common/detail/JsonTree.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace common_detail
{

namespace
{

inline bool is_space(unsigned char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string body: the quote, the backslash
// and the raw control bytes (the terminating NUL among them).
struct SpecialTable
{
    bool special[256] = {};

    constexpr SpecialTable()
    {
        for (int c = 0; c < 0x20; c++)
            special[c] = true;
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\\')] = true;
    }
};

constexpr SpecialTable STRING_SPECIAL;

// The first special byte at or after p; *end is the NUL, so it is found at
// the latest there.
inline const char *find_special(const char *p, const char *end)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (!STRING_SPECIAL.special[static_cast<unsigned char>(*p)])
        p++;
    return p;
}

// Four hex digits at p, all before q.
bool read_hex4(const char *p, const char *q, uint32_t *out)
{
    if (q - p < 4)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(static_cast<unsigned char>(p[i]));
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

char *put_utf8(char *out, uint32_t cp)
{
    if (cp < 0x80)
        *out++ = static_cast<char>(cp);
    else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | cp >> 6);
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | cp >> 12);
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | cp >> 18);
        *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// clang-format off
constexpr double POW10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};
// clang-format on

constexpr uint64_t MAX_EXACT_INT = uint64_t(1) << 53;

locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Out-of-range numbers: strtod in the C locale gives the infinity or the
// zero (of the right sign) that the text means.
double out_of_range_number(const char *b, const char *e)
{
    size_t n = e - b;
    char small[64];
    char *buf = n < sizeof small ? small : static_cast<char *>(heap_alloc(n + 1));
    if (!buf) {
        // Without memory the sign and the exponent sign still decide it.
        const char *x = static_cast<const char *>(memchr(b, 'e', n));
        if (!x)
            x = static_cast<const char *>(memchr(b, 'E', n));
        bool tiny = x && x[1] == '-';
        double mag = tiny ? 0.0 : __builtin_huge_val();
        return *b == '-' ? -mag : mag;
    }
    memcpy(buf, b, n);
    buf[n] = '\0';
    locale_t loc = c_locale();
    double d = loc ? strtod_l(buf, nullptr, loc) : strtod(buf, nullptr);
    if (buf != small)
        heap_free(buf);
    return d;
}

// A correctly rounded conversion of a validated number token.
double slow_number(const char *b, const char *e)
{
    double d = 0;
    std::from_chars_result r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e)
        return d;
    return out_of_range_number(b, e);
}

} // namespace

const char *scan_string(const char *s, const char *end, bool *escaped)
{
    bool esc = false;
    const char *p = s;
    for (;;) {
        p = find_special(p, end);
        char c = *p;
        if (c == '"') {
            *escaped = esc;
            return p;
        }
        if (c != '\\' || end - p < 2)
            return nullptr;
        esc = true;
        p += 2;
    }
}

// The escape at p (a backslash) into o; the text is NUL-terminated, so
// every byte read is either checked or the NUL that fails the check.
// Returns the byte after the escape, or null when it is bad.
inline const char *decode_escape(const char *p, const char *end, char **o)
{
    char c;
    switch (p[1]) {
    // clang-format off
    case '"':  c = '"';  break;
    case '\\': c = '\\'; break;
    case '/':  c = '/';  break;
    case 'b':  c = '\b'; break;
    case 'f':  c = '\f'; break;
    case 'n':  c = '\n'; break;
    case 'r':  c = '\r'; break;
    case 't':  c = '\t'; break;
    // clang-format on
    case 'u':
    {
        uint32_t cp;
        if (!read_hex4(p + 2, end, &cp))
            return nullptr;
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, &low) || low < 0xDC00 ||
                low > 0xDFFF)
                return nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF)
            return nullptr;
        *o = put_utf8(*o, cp);
        return p;
    }
    default: return nullptr;
    }
    *(*o)++ = c;
    return p + 2;
}

long decode_string(const char *s, const char *q, char *out)
{
    char *o = out;
    const char *p = s;
    while (p < q) {
        const char *b = static_cast<const char *>(memchr(p, '\\', q - p));
        if (!b)
            b = q;
        memcpy(o, p, b - p);
        o += b - p;
        p = b;
        if (p == q)
            break;
        // Bounded by q: the body holds no NUL, and an escape cut short by
        // the closing quote fails on that quote.
        p = decode_escape(p, q, &o);
        if (!p || p > q)
            return -1;
    }
    return o - out;
}

DecodeResult decode_into(const char **s, const char *end, char *out, char *out_end, size_t *len)
{
    const char *p = *s;
    char *o = out;
    for (;;) {
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1F);
        // Copies 16 bytes at a time and looks at them afterwards; the bytes
        // copied past the special one are overwritten or lie beyond the
        // decoded length.
        while (end - p >= 16 && out_end - o >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), x);
            __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
            int mask = _mm_movemask_epi8(hit);
            if (mask != 0) {
                unsigned k = __builtin_ctz(static_cast<unsigned>(mask));
                p += k;
                o += k;
                goto special;
            }
            p += 16;
            o += 16;
        }
#endif
        while (!STRING_SPECIAL.special[static_cast<unsigned char>(*p)]) {
            if (o >= out_end)
                return DECODE_NO_ROOM;
            *o++ = *p++;
        }
#ifdef __SSE2__
    special:
#endif
        if (*p == '"') {
            *s = p;
            *len = o - out;
            return DECODE_OK;
        }
        if (*p != '\\')
            return DECODE_BAD;
        if (out_end - o < 4)
            return DECODE_NO_ROOM;
        p = decode_escape(p, end, &o);
        if (!p)
            return DECODE_BAD;
    }
}

json_value *JsonReader::parse()
{
    skip_space();
    Node *root = new_node();
    if (!root)
        return nullptr;
    bool ok = parse_tree(root);
    arena_.seal();
    if (!ok) {
        JsonTree::destroy(root);
        return nullptr;
    }
    return &root->value;
}

inline void JsonReader::skip_space()
{
    while (is_space(static_cast<unsigned char>(*p_)))
        p_++;
}

// The tree is built top-down: every node is linked into its parent before
// its value is parsed (a fresh node is a null value), so on failure the root
// reaches everything allocated so far.
bool JsonReader::parse_tree(Node *root)
{
    json_value *stack[JSON_DEPTH_LIMIT];
    int depth = 0;
    json_value *top = nullptr;
    Node *node = root;

value:
    // p_ is at the first byte of node's value.
    switch (*p_) {
    case '{':
        if (depth == JSON_DEPTH_LIMIT)
            return false;
        node->value.type = JSON_VALUE_OBJECT;
        list_init(&node->value.object.head);
        node->value.size = 0;
        top = stack[depth++] = &node->value;
        p_++;
        skip_space();
        if (*p_ == '}') {
            p_++;
            depth--;
            goto after;
        }
        goto member;

    case '[':
        if (depth == JSON_DEPTH_LIMIT)
            return false;
        node->value.type = JSON_VALUE_ARRAY;
        list_init(&node->value.array.head);
        node->value.size = 0;
        top = stack[depth++] = &node->value;
        p_++;
        skip_space();
        if (*p_ == ']') {
            p_++;
            depth--;
            goto after;
        }
        goto element;

    case '"':
        if (!parse_string_value(node))
            return false;
        goto after;

    case 't':
    case 'f':
    case 'n':
        if (!parse_literal(&node->value))
            return false;
        goto after;

    default:
        if (!parse_number(&node->value))
            return false;
        goto after;
    }

member:
    // p_ is where the name of a member of top must start.
    if (*p_ != '"')
        return false;
    if (top->size == MAX_CONTAINER_SIZE)
        return false;
    node = new_member();
    if (!node)
        return false;
    list_insert_before(&top->object.head, &node->link);
    top->size++;
    skip_space();
    if (*p_ != ':')
        return false;
    p_++;
    skip_space();
    goto value;

element:
    // p_ is at the first byte of the next element of top.
    if (top->size == MAX_CONTAINER_SIZE)
        return false;
    node = new_node();
    if (!node)
        return false;
    list_insert_before(&top->array.head, &node->link);
    top->size++;
    goto value;

after:
    // A value ended; p_ is just past it.
    skip_space();
    if (depth == 0)
        return p_ == end_;
    top = stack[depth - 1];
    if (*p_ == ',') {
        p_++;
        skip_space();
        if (top->type == JSON_VALUE_OBJECT)
            goto member;
        goto element;
    }
    if (*p_ == (top->type == JSON_VALUE_OBJECT ? '}' : ']')) {
        p_++;
        depth--;
        goto after;
    }
    return false;
}

void JsonReader::release(Node *node, Place place)
{
    JsonRelease release;
    release_at(release, node, sizeof(Node), place);
}

Node *JsonReader::new_node()
{
    Place place;
    Node *node = static_cast<Node *>(arena_.alloc(sizeof(Node), &place));
    if (!node)
        return nullptr;
    node->link.prev = nullptr;
    node->link.next = nullptr;
    node->value.type = JSON_VALUE_NULL;
    node->value.flags = place;
    node_size_ = sizeof(Node);
    return node;
}

// p_ is at the opening quote of a name. The name is decoded straight behind
// the node when the block has room; otherwise the body is measured first and
// the node allocated to fit.
Node *JsonReader::new_member()
{
    const char *s = p_ + 1;
    Place place;
    Node *node = static_cast<Node *>(arena_.alloc(sizeof(Node), &place));
    if (!node)
        return nullptr;

    char *name = node->name();
    size_t len = 0;
    const char *q = s;
    DecodeResult r = DECODE_NO_ROOM;
    if (place != PLACE_HEAP) {
        char *room_end = arena_.grow_last(node);
        r = decode_into(&q, end_, name, room_end - 1, &len);
        if (r != DECODE_OK)
            arena_.resize_last(node, sizeof(Node));
    }
    if (r == DECODE_NO_ROOM) {
        bool escaped;
        q = scan_string(s, end_, &escaped);
        if (!q) {
            release(node, place);
            return nullptr;
        }
        size_t raw = q - s;
        size_t size = sizeof(Node) + raw + 1;
        if (place == PLACE_HEAP || !arena_.resize_last(node, size)) {
            release(node, place);
            node = static_cast<Node *>(arena_.alloc(size, &place));
            if (!node)
                return nullptr;
            name = node->name();
        }
        long n = static_cast<long>(raw);
        if (!escaped)
            memcpy(name, s, raw);
        else
            n = decode_string(s, q, name);
        if (n < 0)
            r = DECODE_BAD;
        else {
            r = DECODE_OK;
            len = static_cast<size_t>(n);
        }
    }
    if (r != DECODE_OK) {
        release(node, place);
        return nullptr;
    }

    name[len] = '\0';
    node_size_ = sizeof(Node) + len + 1;
    if (place != PLACE_HEAP)
        arena_.resize_last(node, node_size_);
    node->link.prev = nullptr;
    node->link.next = nullptr;
    node->value.type = JSON_VALUE_NULL;
    node->value.flags = place;
    p_ = q + 1;
    return node;
}

// node is the newest allocation, so the bytes usually go right behind it in
// the same allocation, decoded in one pass. Otherwise (no room left in the
// block, or a heap node) the body is measured first and gets its own
// allocation.
bool JsonReader::parse_string_value(Node *node)
{
    const char *s = p_ + 1;
    const char *q = s;
    size_t len;

    if (node_place(&node->value) != PLACE_HEAP) {
        char *out = reinterpret_cast<char *>(node) + node_size_;
        char *room_end = arena_.grow_last(node);
        DecodeResult r = room_end ? decode_into(&q, end_, out, room_end - 1, &len) : DECODE_NO_ROOM;
        if (r == DECODE_OK) {
            out[len] = '\0';
            arena_.resize_last(node, node_size_ + len + 1);
            node->value.string = out;
            node->value.type = JSON_VALUE_STRING;
            p_ = q + 1;
            return true;
        }
        if (room_end)
            arena_.resize_last(node, node_size_);
        if (r == DECODE_BAD)
            return false;
    }

    bool escaped;
    q = scan_string(s, end_, &escaped);
    if (!q)
        return false;
    size_t raw = q - s;
    Place place;
    char *out = static_cast<char *>(arena_.alloc(raw + 1, &place));
    if (!out)
        return false;

    long n = static_cast<long>(raw);
    if (!escaped)
        memcpy(out, s, raw);
    else if ((n = decode_string(s, q, out)) < 0) {
        JsonRelease release;
        release_at(release, out, 8, place);
        return false;
    }
    out[n] = '\0';
    if (n != static_cast<long>(raw) && place != PLACE_HEAP)
        arena_.resize_last(out, n + 1);

    node->value.string = out;
    node->value.type = JSON_VALUE_STRING;
    node->value.flags |= own_string_flags(place);
    p_ = q + 1;
    return true;
}

bool JsonReader::parse_literal(json_value *val)
{
    size_t left = end_ - p_;
    if (left >= 4 && memcmp(p_, "true", 4) == 0) {
        val->type = JSON_VALUE_TRUE;
        p_ += 4;
        return true;
    }
    if (left >= 5 && memcmp(p_, "false", 5) == 0) {
        val->type = JSON_VALUE_FALSE;
        p_ += 5;
        return true;
    }
    if (left >= 4 && memcmp(p_, "null", 4) == 0) {
        val->type = JSON_VALUE_NULL;
        p_ += 4;
        return true;
    }
    return false;
}

// Validates the number grammar and converts. Up to 19 significant digits
// are gathered into an integer; when that integer and the power of ten are
// both exact doubles, one multiplication or division gives the correctly
// rounded result. Everything else goes through from_chars.
bool JsonReader::parse_number(json_value *val)
{
    const char *b = p_;
    const char *p = b;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }

    uint64_t mantissa = 0;
    int digits = 0; // significant digits in mantissa
    long exp10 = 0;
    bool truncated = false;

    if (*p == '0')
        p++;
    else if (*p >= '1' && *p <= '9') {
        do {
            if (digits < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
                digits++;
            } else {
                truncated = true;
                exp10++;
            }
            p++;
        } while (is_digit(static_cast<unsigned char>(*p)));
    } else
        return false;

    if (*p == '.') {
        p++;
        if (!is_digit(static_cast<unsigned char>(*p)))
            return false;
        do {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (digits < 19) {
                if (mantissa != 0 || d != 0) {
                    mantissa = mantissa * 10 + d;
                    digits++;
                }
                exp10--;
            } else
                truncated = true;
            p++;
        } while (is_digit(static_cast<unsigned char>(*p)));
    }

    if (*p == 'e' || *p == 'E') {
        p++;
        bool exp_negative = false;
        if (*p == '+' || *p == '-') {
            exp_negative = *p == '-';
            p++;
        }
        if (!is_digit(static_cast<unsigned char>(*p)))
            return false;
        long e = 0;
        do {
            if (e < 1000000)
                e = e * 10 + (*p - '0');
            p++;
        } while (is_digit(static_cast<unsigned char>(*p)));
        exp10 += exp_negative ? -e : e;
    }

    p_ = p;
    val->type = JSON_VALUE_NUMBER;

    double d;
    if (mantissa == 0 && !truncated)
        d = 0.0;
    else if (!truncated && mantissa <= MAX_EXACT_INT && exp10 >= -22 && exp10 <= 22) {
        d = static_cast<double>(mantissa);
        if (exp10 > 0)
            d *= POW10[exp10];
        else if (exp10 < 0)
            d /= POW10[-exp10];
    } else {
        val->number = slow_number(b, p);
        return true;
    }
    val->number = negative ? -d : d;
    return true;
}

} // namespace common_detail
