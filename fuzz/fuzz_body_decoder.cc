// Content-Encoding decoders on hostile input.
//
// The first input byte picks the coding list (its low three bits) and how
// the rest is used (bit 3):
//   clear: as a coded body, as it is;
//   set:   coded first by the framework's own encoders, so that valid
//          streams reach the decoders' deep states.
// The next byte is the cap on decoded bytes, in KiB (0: none).
// Checked for every input:
//   - fed whole, in two pieces at a position taken from the input, and in
//     pieces of 1 and 7 bytes, the result and the decoded bytes are the same;
//   - no piece handed on is empty or larger than one block, and no more
//     than the cap is ever handed on;
//   - a body the framework coded decodes to what was coded, unless it is
//     larger than the cap, which is then TOO_LARGE.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/Compress.h"
#include "core/detail/BodyDecoder.h"

using morvel::Compressor;
using morvel::detail::BodyDecoder;

namespace
{

const char *const k_codings[] = {
    "gzip", "deflate", "br", "zstd", "gzip, br", "zstd, gzip", "identity", "deflate, zstd",
};

// The framework's coding of in by a list of k_codings, applied in order.
bool code(const std::string& codings, const std::string& in, std::string *out)
{
    *out = in;
    size_t from = 0;
    while (from <= codings.size()) {
        size_t comma = codings.find(',', from);
        std::string name =
            codings.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (name.size() > 0 && name[0] == ' ')
            name.erase(0, 1);
        std::string coded;
        int ret = 0;
        if (name == "gzip") {
            ret = Compressor::gzip(out->data(), out->size(), &coded, 1);
        } else if (name == "deflate") {
            uLongf n = compressBound(out->size());
            coded.resize(n);
            ret = compress2(reinterpret_cast<Bytef *>(&coded[0]), &n,
                            reinterpret_cast<const Bytef *>(out->data()), out->size(), 1);
            coded.resize(n);
        } else if (name == "br") {
            ret = Compressor::brotli(out->data(), out->size(), &coded, 1);
        } else if (name == "zstd") {
            ret = Compressor::zstd(out->data(), out->size(), &coded, 1);
        } else {
            coded = *out;
        }
        if (ret != 0)
            return false;
        *out = coded;
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return true;
}

struct Outcome
{
    BodyDecoder::Result result;
    std::string out;
};

Outcome decode(const char *codings, const std::string& body, const std::vector<size_t>& cuts,
               size_t cap)
{
    BodyDecoder decoder(codings, cap);
    Outcome o{BodyDecoder::OK, std::string()};
    BodyDecoder::Sink sink = [&o, cap](const char *data, size_t n) {
        if (n == 0 || n > BodyDecoder::k_block)
            abort();
        o.out.append(data, n);
        if (o.out.size() > cap)
            abort();
        return 0;
    };
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(body.size());
    for (size_t to : ends) {
        if (to <= from || to > body.size())
            continue;
        // A buffer of the piece's own size, so that ASan sees a read past it.
        std::vector<char> piece(body.begin() + from, body.begin() + to);
        decoder.feed(piece.data(), piece.size(), sink);
        from = to;
    }
    o.result = decoder.finish(sink);
    if (decoder.decoded() > (cap == SIZE_MAX ? SIZE_MAX : cap + BodyDecoder::k_block))
        abort();
    return o;
}

std::vector<size_t> every(size_t step, size_t size)
{
    std::vector<size_t> cuts;
    for (size_t i = step; i < size && cuts.size() < 4096; i += step)
        cuts.push_back(i);
    return cuts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const char *codings = k_codings[data[0] & 7];
    const bool coded_here = data[0] & 8;
    const size_t cap = data[1] == 0 ? SIZE_MAX : static_cast<size_t>(data[1]) * 1024;
    std::string payload(reinterpret_cast<const char *>(data) + 2, size - 2);

    std::string body = payload;
    if (coded_here && !code(codings, payload, &body))
        return 0;

    Outcome whole = decode(codings, body, {}, cap);
    const std::vector<size_t> splits[] = {
        {body.empty() ? 0 : data[2] % body.size()},
        every(1, body.size()),
        every(7, body.size()),
    };
    for (const auto& cuts : splits) {
        Outcome split = decode(codings, body, cuts, cap);
        if (split.result != whole.result || split.out != whole.out)
            abort();
    }
    if (coded_here) {
        BodyDecoder::Result expect =
            payload.size() > cap ? BodyDecoder::TOO_LARGE : BodyDecoder::OK;
        if (whole.result != expect || (expect == BodyDecoder::OK && whole.out != payload))
            abort();
    }
    return 0;
}
