#include "core/detail/BodyDecoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>

#include "util/StrUtil.h"

namespace morvel
{
namespace detail
{

namespace
{

// RFC 9659: a zstd coding's window is at most 8 MiB.
constexpr int k_zstd_window_log_max = 23;

// zlib's windowBits: 15 plus 32, a gzip or zlib header detected (what
// Compressor::ungzip accepts for gzip); 15 the zlib format; -15 raw deflate.
constexpr int k_zlib_gzip_or_zlib = 47;
constexpr int k_zlib_format = 15;
constexpr int k_zlib_raw = -15;

enum class CodingKind
{
    IDENTITY,
    GZIP,
    DEFLATE,
    BR,
    ZSTD,
    UNKNOWN,
};

CodingKind coding_kind(const StringPiece& name)
{
    if (StrUtil::iequals(name, "identity"))
        return CodingKind::IDENTITY;
    if (StrUtil::iequals(name, "gzip") || StrUtil::iequals(name, "x-gzip"))
        return CodingKind::GZIP;
    if (StrUtil::iequals(name, "deflate"))
        return CodingKind::DEFLATE;
    if (StrUtil::iequals(name, "br"))
        return CodingKind::BR;
    if (StrUtil::iequals(name, "zstd"))
        return CodingKind::ZSTD;
    return CodingKind::UNKNOWN;
}

// An intermediate coding's output is the next one's input: it may be a
// little larger than what that one decodes to (stored blocks, frame
// headers: well under 1/64 for every coding here), never much larger
// unless it is padding meant to keep the decoder busy.
uint64_t stage_limit(size_t cap)
{
    if (cap >= SIZE_MAX - cap / 64 - BodyDecoder::k_block)
        return UINT64_MAX;
    return cap + cap / 64 + BodyDecoder::k_block;
}

// The first two bytes of a zlib stream: deflate, a window of at most 32 KiB,
// the check bits right (RFC 1950 2.2).
bool zlib_header(unsigned char cmf, unsigned char flg)
{
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

// One coding being undone: its library state and output block. Output is
// handed to the next stage (or the sink) block by block as it appears.
class BodyDecoder::Stage
{
public:
    explicit Stage(uint64_t limit) : out_(new unsigned char[k_block]), limit_(limit) {}
    virtual ~Stage() = default;

    Result run(BodyDecoder& d, size_t index, const unsigned char* in, size_t size, const Sink& sink)
    {
        started_ = true;
        return decode(d, index, in, size, sink);
    }
    // The input has ended: the rest of the output goes on; TRUNCATED unless
    // the stream is complete. No input at all is an empty body.
    virtual Result finish(BodyDecoder& d, size_t index, const Sink& sink)
    {
        (void)d;
        (void)index;
        (void)sink;
        return !started_ || ended_ ? OK : TRUNCATED;
    }

protected:
    virtual Result decode(BodyDecoder& d, size_t index, const unsigned char* in, size_t size,
                          const Sink& sink) = 0;

    // The first size bytes of out_ are decoded.
    Result hand_on(BodyDecoder& d, size_t index, size_t size, const Sink& sink)
    {
        if (size == 0)
            return OK;
        produced_ += size;
        if (produced_ > limit_)
            return TOO_LARGE;
        return d.push(index + 1, out_.get(), size, sink);
    }

    std::unique_ptr<unsigned char[]> out_;
    bool started_ = false;
    // The coding's stream is complete.
    bool ended_ = false;

private:
    uint64_t limit_;
    uint64_t produced_ = 0;
};

namespace
{

// gzip (members one after another, as RFC 1952 allows) and deflate, zlib
// wrapped or raw: a deflate body's first two bytes tell which.
class ZlibStage : public BodyDecoder::Stage
{
public:
    ZlibStage(uint64_t limit, bool gzip) : Stage(limit), gzip_(gzip)
    {
        if (gzip_)
            init(k_zlib_gzip_or_zlib);
    }
    ~ZlibStage() override
    {
        if (ready_)
            inflateEnd(&strm_);
    }

    BodyDecoder::Result finish(BodyDecoder& d, size_t index, const BodyDecoder::Sink& sink) override
    {
        if (!ready_ && head_size_ > 0)
        {
            // Too short for a zlib header: raw deflate, or nothing.
            if (!init(k_zlib_raw))
                return BodyDecoder::CORRUPT;
            BodyDecoder::Result r = inflate_some(d, index, head_, head_size_, sink);
            head_size_ = 0;
            if (r != BodyDecoder::OK)
                return r;
        }
        return Stage::finish(d, index, sink);
    }

protected:
    BodyDecoder::Result decode(BodyDecoder& d, size_t index, const unsigned char* in, size_t size,
                               const BodyDecoder::Sink& sink) override
    {
        if (ready_)
            return inflate_some(d, index, in, size, sink);
        if (gzip_)
            return BodyDecoder::CORRUPT;  // zlib could not start
        // deflate: wait for the two bytes that tell zlib from raw.
        size_t take = std::min(size, sizeof head_ - head_size_);
        std::copy(in, in + take, head_ + head_size_);
        head_size_ += take;
        if (head_size_ < sizeof head_)
            return BodyDecoder::OK;
        if (!init(zlib_header(head_[0], head_[1]) ? k_zlib_format : k_zlib_raw))
            return BodyDecoder::CORRUPT;
        BodyDecoder::Result r = inflate_some(d, index, head_, head_size_, sink);
        head_size_ = 0;
        if (r != BodyDecoder::OK)
            return r;
        return inflate_some(d, index, in + take, size - take, sink);
    }

private:
    bool init(int window_bits)
    {
        ready_ = inflateInit2(&strm_, window_bits) == Z_OK;
        return ready_;
    }

    BodyDecoder::Result inflate_some(BodyDecoder& d, size_t index, const unsigned char* in,
                                     size_t size, const BodyDecoder::Sink& sink)
    {
        while (size > 0)
        {
            // zlib counts its windows in 32 bits.
            size_t piece = std::min<size_t>(size, UINT_MAX);
            strm_.next_in = const_cast<Bytef*>(in);
            strm_.avail_in = static_cast<uInt>(piece);
            in += piece;
            size -= piece;
            BodyDecoder::Result r = inflate_piece(d, index, sink);
            if (r != BodyDecoder::OK)
                return r;
        }
        return BodyDecoder::OK;
    }

    BodyDecoder::Result inflate_piece(BodyDecoder& d, size_t index, const BodyDecoder::Sink& sink)
    {
        for (;;)
        {
            if (ended_)
            {
                if (strm_.avail_in == 0)
                    return BodyDecoder::OK;
                // Bytes after the stream: another gzip member, or junk.
                if (!gzip_ || inflateReset(&strm_) != Z_OK)
                    return BodyDecoder::CORRUPT;
                ended_ = false;
            }
            strm_.next_out = out_.get();
            strm_.avail_out = static_cast<uInt>(BodyDecoder::k_block);
            int ret = inflate(&strm_, Z_NO_FLUSH);
            size_t got = BodyDecoder::k_block - strm_.avail_out;
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
                return BodyDecoder::CORRUPT;
            BodyDecoder::Result r = hand_on(d, index, got, sink);
            if (r != BodyDecoder::OK)
                return r;
            if (ret == Z_STREAM_END)
                ended_ = true;
            else if (strm_.avail_in == 0 && strm_.avail_out > 0)
                return BodyDecoder::OK;  // all input taken, all output given
            else if (ret == Z_BUF_ERROR)
                return BodyDecoder::CORRUPT;  // no progress with input and room
        }
    }

    z_stream strm_{};
    bool gzip_;
    bool ready_ = false;
    // deflate only: the first bytes, until there are two.
    unsigned char head_[2];
    size_t head_size_ = 0;
};

class BrotliStage : public BodyDecoder::Stage
{
public:
    explicit BrotliStage(uint64_t limit)
        : Stage(limit), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
    }
    ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

protected:
    BodyDecoder::Result decode(BodyDecoder& d, size_t index, const unsigned char* in, size_t size,
                               const BodyDecoder::Sink& sink) override
    {
        if (!state_ || ended_)
            return BodyDecoder::CORRUPT;  // no decoder, or bytes after the end
        size_t avail_in = size;
        const uint8_t* next_in = in;
        for (;;)
        {
            size_t avail_out = BodyDecoder::k_block;
            uint8_t* next_out = out_.get();
            BrotliDecoderResult ret = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                                    &avail_out, &next_out, nullptr);
            if (ret == BROTLI_DECODER_RESULT_ERROR)
                return BodyDecoder::CORRUPT;
            BodyDecoder::Result r = hand_on(d, index, BodyDecoder::k_block - avail_out, sink);
            if (r != BodyDecoder::OK)
                return r;
            if (ret == BROTLI_DECODER_RESULT_SUCCESS)
            {
                ended_ = true;
                return avail_in == 0 ? BodyDecoder::OK : BodyDecoder::CORRUPT;
            }
            if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return BodyDecoder::OK;
        }
    }

private:
    BrotliDecoderState* state_;
};

// Frames one after another, as RFC 8878 allows; skippable frames skipped.
class ZstdStage : public BodyDecoder::Stage
{
public:
    explicit ZstdStage(uint64_t limit) : Stage(limit), ctx_(ZSTD_createDCtx())
    {
        if (ctx_ &&
            ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, k_zstd_window_log_max)))
        {
            ZSTD_freeDCtx(ctx_);
            ctx_ = nullptr;
        }
        ended_ = true;  // between frames
    }
    ~ZstdStage() override { ZSTD_freeDCtx(ctx_); }

protected:
    BodyDecoder::Result decode(BodyDecoder& d, size_t index, const unsigned char* in, size_t size,
                               const BodyDecoder::Sink& sink) override
    {
        if (!ctx_)
            return BodyDecoder::CORRUPT;
        ZSTD_inBuffer input{in, size, 0};
        for (;;)
        {
            size_t taken = input.pos;
            ZSTD_outBuffer output{out_.get(), BodyDecoder::k_block, 0};
            size_t ret = ZSTD_decompressStream(ctx_, &output, &input);
            if (ZSTD_isError(ret))
                return BodyDecoder::CORRUPT;
            // 0: a frame is complete and flushed. A call without input
            // after one starts no new frame.
            if (ret == 0)
                ended_ = true;
            else if (input.pos > taken || output.pos > 0)
                ended_ = false;
            BodyDecoder::Result r = hand_on(d, index, output.pos, sink);
            if (r != BodyDecoder::OK)
                return r;
            if (input.pos == input.size && output.pos < output.size)
                return BodyDecoder::OK;
        }
    }

private:
    ZSTD_DCtx* ctx_;
};

}  // namespace

BodyDecoder::BodyDecoder(const StringPiece& codings, size_t cap) : cap_(cap)
{
    std::vector<CodingKind> kinds;
    for (const StringPiece& item : StrUtil::split_piece<StringPiece>(codings, ','))
    {
        StringPiece name = StrUtil::trim(item);
        if (name.empty())
            continue;
        CodingKind kind = coding_kind(name);
        if (kind == CodingKind::UNKNOWN)
        {
            result_ = UNKNOWN_CODING;
            return;
        }
        if (kind != CodingKind::IDENTITY)
            kinds.push_back(kind);
    }
    if (kinds.size() > k_max_codings)
    {
        result_ = TOO_MANY_CODINGS;
        return;
    }
    uint64_t limit = stage_limit(cap);
    for (auto it = kinds.rbegin(); it != kinds.rend(); ++it)
    {
        switch (*it)
        {
        case CodingKind::GZIP:
        case CodingKind::DEFLATE:
            stages_.emplace_back(new ZlibStage(limit, *it == CodingKind::GZIP));
            break;
        case CodingKind::BR:
            stages_.emplace_back(new BrotliStage(limit));
            break;
        case CodingKind::ZSTD:
            stages_.emplace_back(new ZstdStage(limit));
            break;
        case CodingKind::IDENTITY:
        case CodingKind::UNKNOWN:
            break;
        }
    }
}

BodyDecoder::~BodyDecoder() = default;

BodyDecoder::Result BodyDecoder::feed(const void* data, size_t size, const Sink& sink)
{
    if (result_ == OK && size > 0)
        result_ = push(0, static_cast<const unsigned char*>(data), size, sink);
    return result_;
}

BodyDecoder::Result BodyDecoder::finish(const Sink& sink)
{
    for (size_t i = 0; i < stages_.size() && result_ == OK; ++i)
        result_ = stages_[i]->finish(*this, i, sink);
    return result_;
}

BodyDecoder::Result BodyDecoder::push(size_t index, const unsigned char* data, size_t size,
                                      const Sink& sink)
{
    if (index < stages_.size())
        return stages_[index]->run(*this, index, data, size, sink);
    return emit(data, size, sink);
}

BodyDecoder::Result BodyDecoder::emit(const unsigned char* data, size_t size, const Sink& sink)
{
    decoded_ += size;
    if (decoded_ > cap_)
        return TOO_LARGE;
    if (sink && sink(reinterpret_cast<const char*>(data), size) != 0)
        return STOPPED;
    return OK;
}

BodyDecoder::Result BodyDecoder::decode(const StringPiece& codings, const char* data, size_t size,
                                        size_t cap, std::string* out)
{
    out->clear();
    BodyDecoder decoder(codings, cap);
    Sink append = [out](const char* piece, size_t n) {
        out->append(piece, n);
        return 0;
    };
    decoder.feed(data, size, append);
    return decoder.finish(append);
}

const char* BodyDecoder::describe(Result result)
{
    switch (result)
    {
    case OK:
        return "ok";
    case TOO_LARGE:
        return "decoded body too large";
    case CORRUPT:
        return "corrupt coded body";
    case TRUNCATED:
        return "truncated coded body";
    case UNKNOWN_CODING:
        return "unknown content coding";
    case TOO_MANY_CODINGS:
        return "too many content codings";
    case STOPPED:
        return "stopped by the receiver";
    }
    return "unknown result";
}

bool BodyDecoder::known_coding(const StringPiece& name)
{
    return coding_kind(name) != CodingKind::UNKNOWN;
}

}  // namespace detail
}  // namespace morvel
