#include "core/detail/BodySpool.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace morvel
{
namespace detail
{

bool SpillBudget::take(uint64_t n)
{
    uint64_t used = used_.load(std::memory_order_relaxed);
    do
    {
        if (n > limit_ || used > limit_ - n)
            return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

int DecodedCounter::result(BodyDecoder::Result result)
{
    switch (result)
    {
    case BodyDecoder::OK:
        return 0;
    case BodyDecoder::TOO_LARGE:
        errno = EMSGSIZE;
        return -1;
    default:
        errno = EBADMSG;
        return -1;
    }
}

bool DecodedCounter::counting() const
{
    return !decoder_.identity() && decoder_.result() != BodyDecoder::UNKNOWN_CODING &&
           decoder_.result() != BodyDecoder::TOO_MANY_CODINGS;
}

int DecodedCounter::piece(const void* data, size_t size)
{
    return result(decoder_.feed(data, size));
}

int DecodedCounter::end()
{
    return result(decoder_.finish());
}

BodySpool::BodySpool(size_t threshold, const std::string& dir, SpillBudget* budget,
                     uint64_t expected)
    : threshold_(threshold), dir_(dir), budget_(budget)
{
    if (expected > 0 && expected <= threshold)
        memory_.reserve(static_cast<size_t>(expected));
}

BodySpool::~BodySpool()
{
    if (taken_ > 0)
        budget_->give_back(taken_);
}

void BodySpool::count_decoded(const StringPiece& codings, size_t cap)
{
    auto counter = std::make_unique<DecodedCounter>(codings, cap);
    if (counter->counting())
        counter_ = std::move(counter);
}

int BodySpool::body_piece(const void* data, size_t size)
{
    if (counter_ && counter_->piece(data, size) != 0)
        return -1;
    if (!spilled() && memory_.size() + size <= threshold_)
    {
        memory_.append(static_cast<const char*>(data), size);
        size_ += size;
        return BODY_CONTINUE;
    }
    return spill(data, size);
}

int BodySpool::spill(const void* data, size_t size)
{
    // The file takes the memory bytes too, so that it holds the whole body.
    uint64_t more = size + (spilled() ? 0 : memory_.size());
    if (!budget_->take(more))
    {
        errno = ENOSPC;
        return -1;
    }
    taken_ += more;
    if (!spilled())
    {
        file_.reset(open_temp_file(dir_));
        if (!spilled() || write_all(fd(), memory_.data(), memory_.size()) != 0)
        {
            errno = ENOSPC;
            return -1;
        }
        std::string().swap(memory_);
    }
    if (write_all(fd(), data, size) != 0)
    {
        errno = ENOSPC;
        return -1;
    }
    size_ += size;
    return BODY_CONTINUE;
}

int BodySpool::body_end()
{
    return counter_ ? counter_->end() : 0;
}

int BodySpool::read(const std::function<int(const char* data, size_t size)>& piece) const
{
    if (!spilled())
        return memory_.empty() ? 0 : piece(memory_.data(), memory_.size());
    std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(size_, BodyDecoder::k_block)));
    uint64_t offset = 0;
    while (offset < size_)
    {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size_ - offset, block.size()));
        ssize_t got = pread(fd(), block.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            if (got == 0)
                errno = EIO;
            return -1;
        }
        offset += static_cast<uint64_t>(got);
        if (int ret = piece(block.data(), static_cast<size_t>(got)))
            return ret;
    }
    return 0;
}

}  // namespace detail
}  // namespace morvel
