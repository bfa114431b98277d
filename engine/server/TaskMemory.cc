#include "workflow/WFServerTask.h"

#include <stdint.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TASK_MEMORY_POISON(p, n)   ASAN_POISON_MEMORY_REGION(p, n)
#define TASK_MEMORY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TASK_MEMORY_POISON(p, n)   ((void)(p), (void)(n))
#define TASK_MEMORY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace server_detail
{

namespace
{

// Freed server tasks of a few sizes, kept by the thread that freed them for
// its next request. A server task is larger than what malloc's per-thread
// cache serves, so without this every request took its task from the
// arena's bins and gave it back there.
//
// The cache is plain thread-local data with no destructor, so it stays
// usable while the thread exits; the Closer empties it then and makes
// later frees on that thread go straight to the heap.
constexpr int kSizes = 4;
constexpr int kBlocksPerSize = 8;

struct Cache
{
    size_t size[kSizes];
    uint8_t count[kSizes];
    void *blocks[kSizes][kBlocksPerSize];
    bool closed;
};

thread_local Cache cache;

struct Closer
{
    ~Closer()
    {
        cache.closed = true;
        for (int i = 0; i < kSizes; i++) {
            while (cache.count[i] > 0) {
                void *p = cache.blocks[i][--cache.count[i]];
                TASK_MEMORY_UNPOISON(p, cache.size[i]);
                ::operator delete(p);
            }
        }
    }
};

thread_local Closer closer;

} // namespace

void *task_memory_alloc(size_t size)
{
    for (int i = 0; i < kSizes; i++) {
        if (cache.size[i] == size && cache.count[i] > 0) {
            void *p = cache.blocks[i][--cache.count[i]];
            TASK_MEMORY_UNPOISON(p, size);
            return p;
        }
    }
    return ::operator new(size);
}

void task_memory_free(void *p, size_t size)
{
    if (!cache.closed) {
        int slot = -1;
        for (int i = 0; i < kSizes; i++) {
            if (cache.size[i] == size) {
                slot = i;
                break;
            }
            if (slot < 0 && cache.count[i] == 0)
                slot = i;
        }
        if (slot >= 0 && cache.count[slot] < kBlocksPerSize) {
            if (cache.size[slot] != size) {
                // First block of this size on this thread: the Closer must
                // exist to give the cache back at thread exit.
                (void)&closer;
                cache.size[slot] = size;
            }
            TASK_MEMORY_POISON(p, size);
            cache.blocks[slot][cache.count[slot]++] = p;
            return;
        }
    }
    ::operator delete(p);
}

} // namespace server_detail
