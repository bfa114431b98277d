/*
 * Holds the slow paths of the JSON tree's allocator: getting blocks, switching to a new one, and
 * freeing a block once its live count reaches zero. Builder and releasers share only that count;
 * whichever takes it to zero frees the block, through seal or flush.
 */
#include "common/detail/JsonArena.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <new>

namespace common_detail
{

std::atomic<long> fail_countdown{0};

namespace
{

constexpr size_t HEADER_SIZE = 16;
static_assert(sizeof(JsonArena::Block) <= HEADER_SIZE, "block header fits");

bool injected_failure()
{
    if (fail_countdown.load(std::memory_order_relaxed) <= 0)
        return false;
    // fetch_sub returns the value before the decrement, so with a countdown of 3 the third call
    // sees 1 and fails.
    return fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void *block_alloc(size_t size)
{
    if (injected_failure())
        return nullptr;
    void *p = nullptr;
    // Alignment equal to the size is what lets block_of find the header by masking a pointer.
    if (posix_memalign(&p, size, size) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // Only a hint: one fault per 2 MB instead of one per page.
    if (size == JsonArena::BIG_BLOCK)
        madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

} // namespace

void *heap_alloc(size_t n)
{
    if (injected_failure())
        return nullptr;
    return malloc(n);
}

void heap_free(void *p)
{
    free(p);
}

void JsonArena::free_block(Block *block, Place place)
{
    block->~Block();
    // Hand the bytes back unpoisoned; the allocator keeps its own books.
    JSON_ARENA_UNPOISON(block, place == PLACE_BIG ? BIG_BLOCK : SMALL_BLOCK);
    free(block);
}

void *JsonArena::alloc_slow(size_t n, Place *place)
{
    size_t size = round_up(n);
    if (allocs_ < WARMUP_ALLOCS || size > MAX_ARENA_ALLOC) {
        allocs_++;
        *place = PLACE_HEAP;
        return heap_alloc(n);
    }

    Place new_place = blocks_ < small_blocks_ ? PLACE_SMALL : PLACE_BIG;
    size_t block_size = new_place == PLACE_BIG ? BIG_BLOCK : SMALL_BLOCK;
    // The new block is obtained before the old one is sealed, so on failure the arena can go on
    // using the old one.
    void *mem = block_alloc(block_size);
    if (!mem)
        return nullptr;
    seal();
    blocks_++;
    // The count starts at 1 for the builder itself; seal takes that one back.
    block_ = new (mem) Block{{1}};
    place_ = new_place;
    cur_ = static_cast<char *>(mem) + HEADER_SIZE;
    end_ = static_cast<char *>(mem) + block_size;
    JSON_ARENA_POISON(cur_, end_ - cur_);

    char *p = cur_;
    cur_ += size;
    last_ = p;
    count_alloc(block_);
    JSON_ARENA_UNPOISON(p, size);
    *place = place_;
    return p;
}

void JsonArena::seal()
{
    if (!block_)
        return;
    if (block_->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
        free_block(block_, place_);
    block_ = nullptr;
    // With no room left between cur_ and end_, the next allocation goes to alloc_slow.
    cur_ = end_ = last_ = nullptr;
}

void JsonRelease::flush()
{
    if (!block_)
        return;
    // Equality means these releases were the last live ones. While the builder still holds its own
    // count, the old value is larger and the block stays.
    if (block_->live.fetch_sub(count_, std::memory_order_acq_rel) == count_)
        JsonArena::free_block(block_, place_);
    block_ = nullptr;
    count_ = 0;
}

} // namespace common_detail
