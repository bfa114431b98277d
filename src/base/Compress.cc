#include "base/Compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/ErrorCode.h"
#include "base/detail/ZlibPieces.h"

namespace morvel
{

namespace
{

// Largest window zlib's uInt counters take.
constexpr size_t k_zlib_max_piece = UINT_MAX;

// Gives the stream the next piece of the input once it has used up the
// previous one.
void refill(z_stream& strm, const char*& next, size_t& left, size_t max_piece)
{
    if (strm.avail_in == 0 && left > 0)
    {
        size_t piece = std::min(left, max_piece);
        strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
        strm.avail_in = static_cast<uInt>(piece);
        next += piece;
        left -= piece;
    }
}

// Points the output window at work from total onward, doubling work first
// when it is full, but never beyond cap bytes.
void aim_output(z_stream& strm, std::string& work, size_t total, size_t max_piece,
                size_t cap = SIZE_MAX)
{
    if (total >= work.size())
    {
        size_t doubled = work.size() > SIZE_MAX / 2 ? SIZE_MAX : work.size() * 2;
        work.resize(std::min(std::max<size_t>(doubled, 64), cap));
    }
    strm.next_out = reinterpret_cast<Bytef*>(&work[total]);
    strm.avail_out = static_cast<uInt>(std::min(work.size() - total, max_piece));
}

}  // namespace

const char* compress_method_to_str(const Compress& method)
{
    return method == Compress::GZIP ? "gzip" : "unsupport compression";
}

const char* coding_name(Coding coding)
{
    switch (coding)
    {
    case Coding::GZIP:
        return "gzip";
    case Coding::BR:
        return "br";
    case Coding::ZSTD:
        return "zstd";
    }
    return "";
}

namespace detail
{

int gzip_in_pieces(const char* data, size_t len, std::string* dest, size_t max_piece, int level)
{
    dest->clear();
    if (data == nullptr || len == 0)
        return StatusCompressError;

    z_stream strm{};
    // Window bits 15 + 16: gzip wrapper.
    if (deflateInit2(&strm, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return StatusCompressError;

    std::string work(compressBound(static_cast<uLong>(std::min<size_t>(len, ULONG_MAX))), '\0');
    const char* next = data;
    size_t left = len;
    size_t total = 0;
    for (;;)
    {
        refill(strm, next, left, max_piece);
        aim_output(strm, work, total, max_piece);
        uInt window = strm.avail_out;
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int ret = deflate(&strm, flush);
        total += window - strm.avail_out;
        if (ret == Z_STREAM_END)
            break;
        // Z_BUF_ERROR here means no progress was possible although the
        // stream had room and input: treat it as the failure it is rather
        // than spin.
        if (ret != Z_OK)
        {
            deflateEnd(&strm);
            return StatusCompressError;
        }
    }
    deflateEnd(&strm);
    work.resize(total);
    *dest = std::move(work);
    return StatusOK;
}

int ungzip_in_pieces(const char* data, size_t len, std::string* dest, size_t max_piece,
                     size_t limit)
{
    dest->clear();
    if (len == 0)
        return StatusOK;

    // One byte of room past the limit tells an output of exactly limit bytes
    // from a longer one.
    size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    size_t start = len > SIZE_MAX / 2 ? SIZE_MAX : len * 2;
    std::string work(std::min(start, cap), '\0');
    z_stream strm{};
    // Window bits 15 + 32: zlib or gzip header detected automatically.
    if (inflateInit2(&strm, 47) != Z_OK)
        return StatusUncompressError;

    const char* next = data;
    size_t left = len;
    size_t total = 0;
    for (;;)
    {
        refill(strm, next, left, max_piece);
        aim_output(strm, work, total, max_piece, cap);
        uInt window = strm.avail_out;
        int ret = inflate(&strm, Z_SYNC_FLUSH);
        total += window - strm.avail_out;
        if (total > limit)
        {
            inflateEnd(&strm);
            return StatusUncompressError;
        }
        if (ret == Z_OK)
            continue;
        if (ret == Z_STREAM_END)
        {
            if (inflateEnd(&strm) != Z_OK)
                return StatusUncompressError;
            work.resize(total);
            *dest = std::move(work);
            return StatusOK;
        }
        // Data or memory error, or Z_BUF_ERROR: the input ended before the
        // stream did.
        inflateEnd(&strm);
        return StatusUncompressError;
    }
}

}  // namespace detail

int Compressor::gzip(const char* data, size_t len, std::string* dest)
{
    return detail::gzip_in_pieces(data, len, dest, k_zlib_max_piece);
}

int Compressor::gzip(const std::string* src, std::string* dest)
{
    return gzip(src->data(), src->size(), dest);
}

int Compressor::gzip(const char* data, size_t len, std::string* dest, int level)
{
    return detail::gzip_in_pieces(data, len, dest, k_zlib_max_piece, level);
}

int Compressor::brotli(const char* data, size_t len, std::string* dest, int level)
{
    dest->clear();
    if (data == nullptr || len == 0)
        return StatusCompressError;
    size_t size = BrotliEncoderMaxCompressedSize(len);
    if (size == 0)
        return StatusCompressError;
    std::string work(size, '\0');
    if (!BrotliEncoderCompress(level, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, len,
                               reinterpret_cast<const uint8_t*>(data), &size,
                               reinterpret_cast<uint8_t*>(&work[0])))
        return StatusCompressError;
    work.resize(size);
    *dest = std::move(work);
    return StatusOK;
}

int Compressor::zstd(const char* data, size_t len, std::string* dest, int level)
{
    dest->clear();
    if (data == nullptr || len == 0)
        return StatusCompressError;
    // A context per thread, kept: building one costs more than compressing
    // a small body.
    thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(),
                                                                        ZSTD_freeCCtx);
    if (!ctx)
        return StatusCompressError;
    std::string work(ZSTD_compressBound(len), '\0');
    size_t size = ZSTD_compressCCtx(ctx.get(), &work[0], work.size(), data, len, level);
    if (ZSTD_isError(size))
        return StatusCompressError;
    work.resize(size);
    *dest = std::move(work);
    return StatusOK;
}

int Compressor::encode(Coding coding, int level, const char* data, size_t len, std::string* dest)
{
    switch (coding)
    {
    case Coding::GZIP:
        return gzip(data, len, dest, level);
    case Coding::BR:
        return brotli(data, len, dest, level);
    case Coding::ZSTD:
        return zstd(data, len, dest, level);
    }
    dest->clear();
    return StatusCompressNotSupport;
}

int Compressor::ungzip(const char* data, size_t len, std::string* dest)
{
    return detail::ungzip_in_pieces(data, len, dest, k_zlib_max_piece, SIZE_MAX);
}

int Compressor::ungzip(const std::string* src, std::string* dest)
{
    return ungzip(src->data(), src->size(), dest);
}

int Compressor::ungzip(const char* data, size_t len, std::string* dest, size_t limit)
{
    return detail::ungzip_in_pieces(data, len, dest, k_zlib_max_piece, limit);
}

int Compressor::ungzip(const std::string* src, std::string* dest, size_t limit)
{
    return ungzip(src->data(), src->size(), dest, limit);
}

}  // namespace morvel
