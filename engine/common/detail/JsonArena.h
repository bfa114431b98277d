#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define JSON_ARENA_ASAN 1
#endif

#ifdef JSON_ARENA_ASAN
#include <sanitizer/asan_interface.h>
// Free arena bytes are poisoned, so a use after release is reported like
// one of a heap block.
#define JSON_ARENA_POISON(p, n)   ASAN_POISON_MEMORY_REGION(p, n)
#define JSON_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define JSON_ARENA_POISON(p, n)   ((void)(p), (void)(n))
#define JSON_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace common_detail
{

// Where an allocation lives, as recorded in the node flags.
enum Place : unsigned char
{
    PLACE_HEAP = 0,  // its own heap block: heap_free
    PLACE_SMALL = 1, // in a SMALL_BLOCK arena block: JsonRelease
    PLACE_BIG = 2,   // in a BIG_BLOCK arena block: JsonRelease
};

// Bump allocation of tree nodes and strings while one tree is built (parse,
// deep copy), with per-allocation release afterwards.
//
// A block of either size is aligned to its size, so an arena pointer and its
// place lead to the block's header by masking. The header counts the block's
// live allocations plus one while the builder still allocates from it; the
// block is freed when the count drops to zero. Counts are atomic because the
// values removed from one tree may be destroyed on another thread than the
// rest of it.
//
// Sizes grow with the tree: the first WARMUP_ALLOCS allocations are heap
// blocks (a small tree costs no arena block), the next blocks are small ones
// from the heap, and a large tree continues in big blocks that the kernel
// may back with huge pages, so building it costs few page faults. How many
// small blocks come first depends on the expected size of the tree (a
// large text skips to big blocks early). Allocations above MAX_ARENA_ALLOC
// bytes always go to the heap. All memory comes from heap_alloc /
// block_alloc.
class JsonArena
{
public:
    static constexpr size_t SMALL_BLOCK = 32 * 1024;
    static constexpr size_t BIG_BLOCK = 2 * 1024 * 1024;
    static constexpr unsigned SMALL_BLOCKS = 64;
    static constexpr unsigned SMALL_BLOCKS_LARGE_TREE = 8;
    static constexpr size_t LARGE_TREE_TEXT = 512 * 1024;
    static constexpr unsigned WARMUP_ALLOCS = 16;
    static constexpr size_t MAX_ARENA_ALLOC = SMALL_BLOCK / 8;

    struct Block
    {
        std::atomic<size_t> live;
    };

    // text_size: the length of the text the tree is parsed from, if any.
    explicit JsonArena(size_t text_size = 0) :
        small_blocks_(text_size >= LARGE_TREE_TEXT ? SMALL_BLOCKS_LARGE_TREE : SMALL_BLOCKS)
    {
    }
    JsonArena(const JsonArena&) = delete;
    JsonArena& operator=(const JsonArena&) = delete;
    ~JsonArena() { seal(); }

    // n bytes, 8-aligned, or null when memory runs out; *place tells how to
    // give them back.
    void *alloc(size_t n, Place *place)
    {
        size_t size = round_up(n);
        if (size <= static_cast<size_t>(end_ - cur_)) {
            char *p = cur_;
            cur_ += size;
            last_ = p;
            count_alloc(block_);
            JSON_ARENA_UNPOISON(p, size);
            *place = place_;
            return p;
        }
        return alloc_slow(n, place);
    }

    // Grows or shrinks the newest arena allocation p in place to n bytes;
    // false (nothing changed) when p is not the newest arena allocation or
    // the block has no room.
    bool resize_last(void *p, size_t n)
    {
        if (p != last_ || !last_ || round_up(n) > static_cast<size_t>(end_ - last_))
            return false;
        char *new_cur = last_ + round_up(n);
        if (new_cur > cur_)
            JSON_ARENA_UNPOISON(cur_, new_cur - cur_);
        else
            JSON_ARENA_POISON(new_cur, cur_ - new_cur);
        cur_ = new_cur;
        return true;
    }

    // Lets the newest arena allocation p take all the room left in its block
    // and returns the end of that room; the caller then trims it with
    // resize_last. Null when p is not the newest arena allocation.
    char *grow_last(void *p)
    {
        if (p != last_ || !last_)
            return nullptr;
        JSON_ARENA_UNPOISON(cur_, end_ - cur_);
        cur_ = end_;
        return end_;
    }

    // Gives up the current block (freed here when nothing in it is live).
    // Allocation may go on afterwards in a new block.
    void seal();

    static Block *block_of(const void *p, Place place)
    {
        size_t size = place == PLACE_BIG ? BIG_BLOCK : SMALL_BLOCK;
        return reinterpret_cast<Block *>(reinterpret_cast<uintptr_t>(p) & ~(size - 1));
    }

    static void free_block(Block *block, Place place);

    static constexpr size_t round_up(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

private:
    void *alloc_slow(size_t n, Place *place);

    // Plain (non-atomic) increment: only the builder touches the count while
    // the block is current, and nothing else can see its allocations yet.
    static void count_alloc(Block *block)
    {
        block->live.store(block->live.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }

    Block *block_ = nullptr;
    char *cur_ = nullptr;
    char *end_ = nullptr;
    char *last_ = nullptr;
    Place place_ = PLACE_HEAP;
    unsigned allocs_ = 0;
    unsigned blocks_ = 0;
    unsigned small_blocks_;
};

// Releases arena allocations. Releases from the same block in a row are
// counted together and applied in one atomic update; flush() (also run by
// the destructor) applies the rest.
class JsonRelease
{
public:
    JsonRelease() = default;
    JsonRelease(const JsonRelease&) = delete;
    JsonRelease& operator=(const JsonRelease&) = delete;
    ~JsonRelease() { flush(); }

    // p is an arena allocation of at least n bytes at place (not the heap).
    void release(const void *p, size_t n, Place place)
    {
        JSON_ARENA_POISON(p, n);
        JsonArena::Block *block = JsonArena::block_of(p, place);
        if (block != block_) {
            flush();
            block_ = block;
            place_ = place;
        }
        count_++;
    }

    void flush();

private:
    JsonArena::Block *block_ = nullptr;
    Place place_ = PLACE_HEAP;
    size_t count_ = 0;
};

// Heap memory of the JSON tree. The test hook fail_countdown, when set to
// n > 0, makes the n-th following allocation fail (and counts down to 0).
void *heap_alloc(size_t n);
void heap_free(void *p);
extern std::atomic<long> fail_countdown;

// Frees what JsonArena::alloc returned at place, heap or arena.
inline void release_at(JsonRelease& release, const void *p, size_t n, Place place)
{
    if (place == PLACE_HEAP)
        heap_free(const_cast<void *>(p));
    else
        release.release(p, n, place);
}

} // namespace common_detail
