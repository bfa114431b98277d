#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "workflow/WFServerTask.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using server_detail::task_memory_alloc;
using server_detail::task_memory_free;

namespace
{

// Each test runs on a thread of its own, so that blocks cached by earlier
// tests (or by the main thread) cannot answer its allocations.
template<class F>
void on_fresh_thread(F f)
{
    std::thread(f).join();
}

TEST(TaskMemory, AThreadGetsBackTheBlockItFreedLastOfTheSameSize)
{
    on_fresh_thread([] {
        // Four sizes are kept apart; asking for another size never yields
        // a cached block of a different one.
        const size_t sizes[] = {1576, 2072, 4096, 1200};
        void *freed[4];
        for (int i = 0; i < 4; i++) {
            freed[i] = task_memory_alloc(sizes[i]);
            memset(freed[i], 0xab, sizes[i]);
        }
        for (int i = 0; i < 4; i++)
            task_memory_free(freed[i], sizes[i]);

        void *other = task_memory_alloc(3000);
        for (void *p : freed)
            EXPECT_NE(other, p);
        for (int i = 3; i >= 0; i--)
            EXPECT_EQ(task_memory_alloc(sizes[i]), freed[i]) << sizes[i];

        task_memory_free(other, 3000);
        for (int i = 0; i < 4; i++)
            task_memory_free(freed[i], sizes[i]);
    });
}

TEST(TaskMemory, KeepsAFewBlocksPerSizeLastFreedFirst)
{
    on_fresh_thread([] {
        const size_t size = 2072;
        std::vector<void *> blocks;
        for (int i = 0; i < 20; i++)
            blocks.push_back(task_memory_alloc(size));
        for (void *p : blocks)
            task_memory_free(p, size);

        // The cache holds the first eight freed (the rest went back to the
        // heap) and hands them out in reverse order.
        std::vector<void *> again;
        for (int i = 0; i < 20; i++)
            again.push_back(task_memory_alloc(size));
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(again[i], blocks[7 - i]) << i;
        for (void *p : again)
            task_memory_free(p, size);
    });
}

TEST(TaskMemory, BlocksMayMoveBetweenThreadsAndAreReleasedAtThreadExit)
{
    // Allocated here, freed on another thread that caches it and exits
    // with it still cached: the thread's exit must release it (a leak
    // check reports it otherwise).
    std::vector<void *> blocks;
    for (int i = 0; i < 3; i++)
        blocks.push_back(task_memory_alloc(1576));
    void *reused = nullptr;
    on_fresh_thread([&] {
        for (void *p : blocks)
            task_memory_free(p, 1576);
        reused = task_memory_alloc(1576);
        task_memory_free(reused, 1576);
    });
    EXPECT_EQ(reused, blocks[2]);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(TaskMemory, CachedBlocksArePoisonedUntilHandedOutAgain)
{
    on_fresh_thread([] {
        void *p = task_memory_alloc(2072);
        EXPECT_FALSE(__asan_address_is_poisoned(p));
        task_memory_free(p, 2072);
        EXPECT_TRUE(__asan_address_is_poisoned(p));
        EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char *>(p) + 2071));
        void *q = task_memory_alloc(2072);
        ASSERT_EQ(q, p);
        EXPECT_EQ(__asan_region_is_poisoned(q, 2072), nullptr);
        task_memory_free(q, 2072);
    });
}
#endif

} // namespace
