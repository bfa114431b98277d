// Multipart parser and form reader on hostile input.
//
// The first input byte picks how the rest is used:
//   even: as a whole body after "--XyZ\r\n", i.e. inside a valid start, so
//         header and data states are reached at once;
//   odd:  as the content of one part inside a complete, valid envelope.
// Checked for every input:
//   - the body cut in two at a position taken from the input, and fed byte by
//     byte, gives the same events as in one piece (malformed bodies: the same
//     stop position, and the whole's events as a prefix);
//   - no callback gets an empty piece or a pointer outside the buffer and the
//     parser's look-behind;
//   - the form reader keeps content that holds no delimiter byte for byte;
//   - the streaming reader, fed in the same splits, ends with the same
//     result and the same parts as fed in one piece, under limits too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/HttpContent.h"
#include "core/MultiPartParser.h"

using namespace morvel;

namespace
{

struct Log
{
    std::vector<std::pair<char, std::string>> events;
    const char *buf = nullptr;
    size_t len = 0;
};

void check_piece(multipart_parser *p, const char *at, size_t n)
{
    Log *log = static_cast<Log *>(multipart_parser_get_data(p));
    if (n == 0)
        abort();
    bool in_buf = at >= log->buf && at + n <= log->buf + log->len;
    bool in_lookbehind = at >= p->lookbehind && at + n <= p->lookbehind + p->boundary_length + 2;
    if (!in_buf && !in_lookbehind)
        abort();
}

void add(multipart_parser *p, char kind, const char *at, size_t n)
{
    Log *log = static_cast<Log *>(multipart_parser_get_data(p));
    bool data = kind == 'F' || kind == 'V' || kind == 'D';
    if (data && !log->events.empty() && log->events.back().first == kind)
        log->events.back().second.append(at, n);
    else
        log->events.emplace_back(kind, std::string(at, n));
}

int on_data_kind(multipart_parser *p, const char *at, size_t n, char kind)
{
    check_piece(p, at, n);
    add(p, kind, at, n);
    return 0;
}

int on_field(multipart_parser *p, const char *at, size_t n)
{
    return on_data_kind(p, at, n, 'F');
}
int on_value(multipart_parser *p, const char *at, size_t n)
{
    return on_data_kind(p, at, n, 'V');
}
int on_data(multipart_parser *p, const char *at, size_t n)
{
    return on_data_kind(p, at, n, 'D');
}
int on_begin(multipart_parser *p)
{
    add(p, 'B', "", 0);
    return 0;
}
int on_headers(multipart_parser *p)
{
    add(p, 'H', "", 0);
    return 0;
}
int on_end(multipart_parser *p)
{
    add(p, 'E', "", 0);
    return 0;
}
int on_body_end(multipart_parser *p)
{
    add(p, 'Z', "", 0);
    return 0;
}

// Header line ends are not logged: the readers' tests check them.
const multipart_parser_settings k_settings = {on_field,   on_value, on_data,     on_begin,
                                              on_headers, on_end,   on_body_end, nullptr};

struct Outcome
{
    std::vector<std::pair<char, std::string>> events;
    size_t stop;
};

// Feeds body in pieces ending at the given cuts. Each piece is copied into a
// buffer of its own exact size so that ASan sees any read past a piece.
Outcome feed(const std::string& body, const std::vector<size_t>& cuts)
{
    Log log;
    multipart_parser *p = multipart_parser_init("--XyZ", &k_settings);
    multipart_parser_set_data(p, &log);
    size_t from = 0;
    size_t stop = body.size();
    std::vector<size_t> ends(cuts);
    ends.push_back(body.size());
    for (size_t to : ends) {
        if (to <= from || to > body.size())
            continue;
        size_t n = to - from;
        char *piece = static_cast<char *>(malloc(n));
        memcpy(piece, body.data() + from, n);
        log.buf = piece;
        log.len = n;
        size_t used = multipart_parser_execute(p, piece, n);
        free(piece);
        if (used != n) {
            stop = from + used;
            break;
        }
        from = to;
    }
    multipart_parser_free(p);
    return {std::move(log.events), stop};
}

// A reader's outcome: its result and its parts flattened to text.
std::string read(const std::string& body, const std::vector<size_t>& cuts,
                 const MultiPartLimits& limits)
{
    MultiPartReader reader("XyZ", "", limits);
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(body.size());
    for (size_t to : ends) {
        if (to <= from || to > body.size())
            continue;
        std::string piece = body.substr(from, to - from);
        reader.feed(piece.data(), piece.size());
        from = to;
    }
    std::string out = std::to_string(reader.finish());
    for (const FormPart& part : reader.parts()) {
        out += "|" + part.name + "|" + part.filename + "|" + std::to_string(part.is_file);
        for (const auto& h : part.headers)
            out += "|" + h.first + ":" + h.second;
        if (part.size != part.text.size())
            abort();
        out += "|" + part.text;
    }
    return out;
}

bool extends(const Outcome& split, const Outcome& whole)
{
    const auto& s = split.events;
    const auto& w = whole.events;
    if (s.size() < w.size() || s.size() > w.size() + 1)
        return false;
    for (size_t i = 0; i < w.size(); i++) {
        if (s[i].first != w[i].first)
            return false;
        bool last = i + 1 == w.size();
        if (last ? s[i].second.compare(0, w[i].second.size(), w[i].second) != 0
                 : s[i].second != w[i].second)
            return false;
    }
    return s.size() == w.size() || std::string("FVD").find(s.back().first) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const bool envelope = data[0] & 1;
    const size_t cut_hint = data[1] | (static_cast<size_t>(data[2]) << 8);
    std::string payload(reinterpret_cast<const char *>(data) + 3, size - 3);

    std::string body;
    if (envelope)
        body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
               payload + "\r\n--XyZ--\r\n";
    else
        body = "--XyZ\r\n" + payload;

    Outcome whole = feed(body, {});
    const bool malformed = whole.stop != body.size();

    std::vector<std::vector<size_t>> splits;
    splits.push_back({body.empty() ? 0 : cut_hint % body.size()});
    if (body.size() <= 512) {
        std::vector<size_t> every;
        for (size_t i = 1; i < body.size(); i++)
            every.push_back(i);
        splits.push_back(every);
    }
    for (const auto& cuts : splits) {
        Outcome split = feed(body, cuts);
        if (split.stop != whole.stop)
            abort();
        if (malformed ? !extends(split, whole) : split.events != whole.events)
            abort();
    }

    MultiPartLimits tight;
    tight.max_parts = 2;
    tight.max_header_bytes = 64;
    tight.max_memory_bytes = 256;
    for (const MultiPartLimits& limits : {MultiPartLimits::none(), tight}) {
        std::string whole_read = read(body, {}, limits);
        for (const auto& cuts : splits)
            if (read(body, cuts, limits) != whole_read)
                abort();
    }

    MultiPartForm reader;
    reader.set_boundary("XyZ");
    Form form = reader.parse_multipart(body);
    if (envelope && payload.find("\r\n--XyZ") == std::string::npos) {
        auto it = form.find("f");
        if (it == form.end() || it->second.first != "a.bin" || it->second.second != payload)
            abort();
    }
    return 0;
}
