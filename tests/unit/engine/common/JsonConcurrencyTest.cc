#include "workflow/json_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(JsonValue, PartsOfOneTreeDieOnDifferentThreads)
{
    // Values removed from one parsed tree share its memory blocks. Trees are
    // used by one thread at a time, but the parts may each go to another
    // thread: destroying them there at the same time as the rest of the tree
    // must be safe.
    const int items = 40000;
    std::string text = "[";
    for (int i = 0; i < items; i++)
        text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) +
                ",\"name\":\"item number " + std::to_string(i) + "\"}";
    text += "]";
    json_value_t *root = json_value_parse(text.c_str());
    ASSERT_NE(root, nullptr);

    const int threads = 4;
    std::vector<std::vector<json_value_t *>> parts(threads);
    json_array_t *arr = json_value_array(root);
    const json_value_t *cur = json_array_next_value(nullptr, arr);
    for (int i = 0; cur; i++) {
        const json_value_t *next = json_array_next_value(cur, arr);
        if (i % 2 == 0)
            parts[i / 2 % threads].push_back(json_array_remove(cur, arr));
        cur = next;
    }
    ASSERT_EQ(json_array_size(arr), static_cast<size_t>(items / 2));

    std::atomic<int> checked{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&parts, &checked, t] {
            for (json_value_t *part : parts[t]) {
                const json_object_t *obj = json_value_object(part);
                double id = json_value_number(json_object_find("id", obj));
                std::string name = json_value_string(json_object_find("name", obj));
                if (name == "item number " + std::to_string(static_cast<int>(id)))
                    checked++;
                json_value_destroy(part);
            }
        });
    }
    json_value_destroy(root);
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(checked.load(), items / 2);
}

} // namespace
