#include "net/detail/IntrusiveList.h"

#include <gtest/gtest.h>

#include <vector>

using net_detail::IntrusiveList;
using net_detail::IntrusiveListNode;

namespace
{

struct Item : IntrusiveListNode
{
    explicit Item(int v) : value(v) {}
    int value;
};

// Takes the list apart from the front; the values in order.
std::vector<int> drain(IntrusiveList<Item>& list)
{
    std::vector<int> out;
    while (Item *item = list.front()) {
        out.push_back(item->value);
        IntrusiveList<Item>::remove(item);
    }
    return out;
}

} // namespace

TEST(IntrusiveList, KeepsInsertionOrderAndLetsAnyElementLeave)
{
    IntrusiveList<Item> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.front(), nullptr);

    Item a(1), b(2), c(3), d(4);
    EXPECT_FALSE(a.listed());
    for (Item *item : {&a, &b, &c, &d})
        list.push_back(item);
    EXPECT_TRUE(a.listed());
    EXPECT_TRUE(list.is_front(&a));
    EXPECT_FALSE(list.is_front(&b));

    // The middle, the last, then the first: no list at hand needed.
    IntrusiveList<Item>::remove(&b);
    EXPECT_FALSE(b.listed());
    IntrusiveList<Item>::remove(&d);
    IntrusiveList<Item>::remove(&a);
    EXPECT_TRUE(list.is_front(&c));

    // Back in, at the end; one element moves to another list.
    list.push_back(&a);
    list.push_back(&b);
    IntrusiveList<Item> other;
    IntrusiveList<Item>::remove(&a);
    other.push_back(&a);
    other.push_back(&d);
    EXPECT_EQ(drain(list), (std::vector<int>{3, 2}));
    EXPECT_EQ(drain(other), (std::vector<int>{1, 4}));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(other.empty());
    for (Item *item : {&a, &b, &c, &d})
        EXPECT_FALSE(item->listed());
}
