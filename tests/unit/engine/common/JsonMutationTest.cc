/*
 * Builds, edits, copies and frees JSON trees through the C API and compares their dumps with the
 * expected text. Ownership runs through all of it: a created, parsed, copied or removed value
 * belongs to the caller until it is destroyed or handed to a container with type 0, while a member
 * belongs to its container. Later tests stress this with very deep trees, with parts that outlive
 * their parsed tree, and with allocations made to fail one after another. Leaks are left to
 * LeakSanitizer to report.
 */
#include "workflow/json_parser.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "JsonTestUtil.h"
#include "common/detail/JsonArena.h"

namespace
{

// Records a failure on null but still returns it, since a fatal assertion cannot be used in a
// function that returns a value.
json_value_t *parse_ok(const char *text)
{
    json_value_t *val = json_value_parse(text);
    EXPECT_NE(val, nullptr) << text;
    return val;
}

TEST(JsonValue, CreateMakesEachKind)
{
    struct Case
    {
        int type;
        const char *dump;
    };
    // clang-format off
    const Case cases[] = {
        {JSON_VALUE_OBJECT, "{}"},
        {JSON_VALUE_ARRAY, "[]"},
        {JSON_VALUE_TRUE, "true"},
        {JSON_VALUE_FALSE, "false"},
        {JSON_VALUE_NULL, "null"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        json_value_t *val = json_value_create(c.type);
        ASSERT_NE(val, nullptr);
        EXPECT_EQ(json_value_type(val), c.type);
        EXPECT_EQ(json_test_dump(val), c.dump);
        // Asking for the wrong kind is not an error: the accessors answer null, or NaN for a
        // number.
        EXPECT_EQ(json_value_string(val), nullptr);
        EXPECT_TRUE(isnan(json_value_number(val)));
        EXPECT_EQ(json_value_object(val) != nullptr, c.type == JSON_VALUE_OBJECT);
        EXPECT_EQ(json_value_array(val) != nullptr, c.type == JSON_VALUE_ARRAY);
        json_value_destroy(val);
    }

    char text[] = "copied";
    json_value_t *str = json_value_create(JSON_VALUE_STRING, text);
    // Changing the caller's buffer afterwards shows that the value holds its own copy of the text.
    text[0] = 'X';
    EXPECT_STREQ(json_value_string(str), "copied");
    EXPECT_TRUE(isnan(json_value_number(str)));
    json_value_destroy(str);

    json_value_t *num = json_value_create(JSON_VALUE_NUMBER, -2.5);
    EXPECT_EQ(json_value_number(num), -2.5);
    EXPECT_EQ(json_value_string(num), nullptr);
    json_value_destroy(num);

    // Codes that name no kind make nothing. That includes 0, which has a meaning only when a value
    // is handed to a container.
    EXPECT_EQ(json_value_create(0), nullptr);
    EXPECT_EQ(json_value_create(8), nullptr);
    EXPECT_EQ(json_value_create(-1), nullptr);
    EXPECT_EQ(json_value_create(JSON_VALUE_STRING, static_cast<const char *>(nullptr)), nullptr);
}

TEST(JsonValue, AccessorsTolerateNull)
{
    EXPECT_EQ(json_value_type(nullptr), 0);
    EXPECT_EQ(json_value_string(nullptr), nullptr);
    EXPECT_TRUE(isnan(json_value_number(nullptr)));
    EXPECT_EQ(json_value_object(nullptr), nullptr);
    EXPECT_EQ(json_value_array(nullptr), nullptr);
    EXPECT_EQ(json_value_copy(nullptr), nullptr);
    EXPECT_EQ(json_object_size(nullptr), 0u);
    EXPECT_EQ(json_array_size(nullptr), 0u);
    EXPECT_EQ(json_object_find("a", nullptr), nullptr);
    EXPECT_EQ(json_object_next_name(nullptr, nullptr), nullptr);
    EXPECT_EQ(json_object_next_value(nullptr, nullptr), nullptr);
    EXPECT_EQ(json_array_next_value(nullptr, nullptr), nullptr);
    EXPECT_EQ(json_object_append(nullptr, "a", JSON_VALUE_NULL), nullptr);
    EXPECT_EQ(json_array_append(nullptr, JSON_VALUE_NULL), nullptr);
    // Destroying null does nothing; the cleanup in the allocation tests below relies on it.
    json_value_destroy(nullptr);

    // A value handed over through type 0 is freed even when the container
    // is missing (LeakSanitizer checks).
    EXPECT_EQ(json_array_append(nullptr, 0, json_value_create(JSON_VALUE_ARRAY)), nullptr);
    EXPECT_EQ(json_object_append(nullptr, "a", 0, json_value_create(JSON_VALUE_TRUE)), nullptr);
}

TEST(JsonObject, AppendInsertAndRemoveKeepOrder)
{
    json_value_t *root = json_value_create(JSON_VALUE_OBJECT);
    json_object_t *obj = json_value_object(root);

    const json_value_t *b = json_object_append(obj, "b", JSON_VALUE_NUMBER, 2.0);
    const json_value_t *d = json_object_append(obj, "d", JSON_VALUE_STRING, "four");
    // With a null position, insert_after puts the member first and insert_before puts it last.
    // Step by step: b d, a b d, a b c d, a b c d e, a b b2 c d e, and f at the end.
    const json_value_t *a = json_object_insert_after(nullptr, obj, "a", JSON_VALUE_TRUE);
    const json_value_t *c = json_object_insert_before(d, obj, "c", JSON_VALUE_NULL);
    const json_value_t *e = json_object_insert_before(nullptr, obj, "e", JSON_VALUE_ARRAY);
    const json_value_t *b2 = json_object_insert_after(b, obj, "b", JSON_VALUE_FALSE);
    const json_value_t *f = json_object_insert_after(e, obj, "f", JSON_VALUE_OBJECT);
    ASSERT_TRUE(a && b && c && d && e && b2 && f);
    EXPECT_EQ(json_object_size(obj), 7u);
    EXPECT_EQ(json_test_dump(root),
              R"({"a":true,"b":2,"b":false,"c":null,"d":"four","e":[],"f":{}})");
    // Names may repeat; find returns the first in order, so b2 is hidden until b is removed.
    EXPECT_EQ(json_object_find("b", obj), b);

    // Pointers stay valid as other members come and go.
    json_value_t *removed = json_object_remove(b, obj);
    // Removal returns the very same pointer and passes ownership to the caller, who has to destroy
    // it.
    EXPECT_EQ(removed, b);
    EXPECT_EQ(json_object_size(obj), 6u);
    EXPECT_EQ(json_object_find("b", obj), b2);
    json_value_destroy(removed);
    json_value_destroy(json_object_remove(a, obj));
    json_value_destroy(json_object_remove(f, obj));
    EXPECT_EQ(json_test_dump(root), R"({"b":false,"c":null,"d":"four","e":[]})");
    EXPECT_STREQ(json_value_string(d), "four");
    EXPECT_STREQ(json_object_value_name(c, obj), "c");

    // Walking in step from any member.
    const char *name = json_object_next_name(json_object_value_name(c, obj), obj);
    EXPECT_STREQ(name, "d");
    EXPECT_EQ(json_object_next_value(c, obj), d);
    EXPECT_EQ(json_object_prev_value(c, obj), b2);
    // Past either end the walk gives null, and starting from null enters at the far end: going
    // backwards, that is the last member.
    EXPECT_EQ(json_object_prev_value(b2, obj), nullptr);
    EXPECT_EQ(json_object_next_value(e, obj), nullptr);
    EXPECT_STREQ(json_object_prev_name(nullptr, obj), "e");

    // Takes the first member each time, because a removed member can no longer serve as the
    // position for the next step. Four rounds empty the object.
    while (json_object_size(obj) != 0)
        json_value_destroy(json_object_remove(json_object_next_value(nullptr, obj), obj));
    EXPECT_EQ(json_test_dump(root), "{}");
    EXPECT_EQ(json_object_next_name(nullptr, obj), nullptr);
    json_value_destroy(root);
}

TEST(JsonArray, AppendInsertAndRemoveKeepOrder)
{
    json_value_t *root = json_value_create(JSON_VALUE_ARRAY);
    json_array_t *arr = json_value_array(root);

    const json_value_t *two = json_array_append(arr, JSON_VALUE_NUMBER, 2.0);
    // The array grows as [2], [0,2], [0,1,2], [0,1,2,4], [0,1,2,"3",4]; null positions mean the
    // same as for objects.
    const json_value_t *zero = json_array_insert_after(nullptr, arr, JSON_VALUE_NUMBER, 0.0);
    const json_value_t *one = json_array_insert_before(two, arr, JSON_VALUE_NUMBER, 1.0);
    const json_value_t *four = json_array_insert_before(nullptr, arr, JSON_VALUE_NUMBER, 4.0);
    const json_value_t *three = json_array_insert_after(two, arr, JSON_VALUE_STRING, "3");
    ASSERT_TRUE(zero && one && two && three && four);
    EXPECT_EQ(json_test_dump(root), R"([0,1,2,"3",4])");
    EXPECT_EQ(json_array_size(arr), 5u);

    json_value_t *removed = json_array_remove(two, arr);
    EXPECT_EQ(json_array_size(arr), 4u);
    // The neighbours of the removed element must now be linked to each other, in both directions.
    EXPECT_EQ(json_array_next_value(one, arr), three);
    EXPECT_EQ(json_array_prev_value(three, arr), one);
    // A removed value can go into another container (type 0).
    const json_value_t *again = json_array_append(arr, 0, removed);
    // The array owns the value again; from here the test uses the returned pointer and no longer
    // touches removed.
    EXPECT_EQ(json_value_number(again), 2.0);
    EXPECT_EQ(json_test_dump(root), R"([0,1,"3",4,2])");

    std::vector<double> backwards;
    const json_value_t *val;
    json_array_for_each_prev(val, arr)
    {
        // The string "3" is entered as 3, because its number would be NaN, which equals nothing,
        // not even itself.
        backwards.push_back(json_value_type(val) == JSON_VALUE_NUMBER ? json_value_number(val) : 3);
    }
    EXPECT_EQ(backwards, (std::vector<double>{2, 4, 3, 1, 0}));
    json_value_destroy(root);
}

TEST(JsonObject, RemoveOfFreeStandingValueIsRefused)
{
    json_value_t *root = json_value_create(JSON_VALUE_OBJECT);
    json_value_t *loose = json_value_create(JSON_VALUE_NULL);
    // The refusal leaves ownership as it was, so loose still has to be destroyed below.
    EXPECT_EQ(json_object_remove(loose, json_value_object(root)), nullptr);
    EXPECT_EQ(json_object_size(json_value_object(root)), 0u);
    json_value_destroy(loose);
    json_value_destroy(root);
}

TEST(JsonObject, DestroyOfMemberIsIgnored)
{
    json_value_t *root = parse_ok(R"({"a":[1,2]})");
    const json_value_t *member = json_object_find("a", json_value_object(root));
    // Only a free-standing value can be destroyed. If this freed the member, the dump would read
    // freed memory and destroying root would free it twice.
    json_value_destroy(const_cast<json_value_t *>(member));
    EXPECT_EQ(json_test_dump(root), R"({"a":[1,2]})");
    json_value_destroy(root);
}

TEST(JsonObject, AdoptMovesContainerContent)
{
    json_value_t *root = json_value_create(JSON_VALUE_OBJECT);
    json_value_t *inner = parse_ok(R"({"x":[1,{"y":"z"}],"w":true})");
    // Fetched before the hand-over, to be compared with what find returns afterwards.
    const json_value_t *x = json_object_find("x", json_value_object(inner));

    const json_value_t *adopted = json_object_append(json_value_object(root), "in", 0, inner);
    // inner now belongs to root and must not be destroyed here; the value is reached through
    // adopted from now on.
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(json_test_dump(root), R"({"in":{"x":[1,{"y":"z"}],"w":true}})");
    // Children move along: their pointers still refer to the same members.
    EXPECT_EQ(json_object_find("x", json_value_object(adopted)), x);

    json_value_t *empty = json_value_create(JSON_VALUE_ARRAY);
    json_value_t *str = json_value_create(JSON_VALUE_STRING, "s");
    json_value_t *parsed_str = parse_ok(R"("parsed \n string")");
    json_array_t *arr = json_value_array(x);
    // x starts as [1,{"y":"z"}]. The empty array goes last, "s" goes before the 1, and the parsed
    // string then goes in front of both, which makes five elements.
    EXPECT_NE(json_array_append(arr, 0, empty), nullptr);
    EXPECT_NE(json_array_insert_before(json_array_next_value(nullptr, arr), arr, 0, str), nullptr);
    EXPECT_NE(json_array_insert_after(nullptr, arr, 0, parsed_str), nullptr);
    EXPECT_EQ(json_test_dump(root),
              R"({"in":{"x":["parsed \u000a string","s",1,{"y":"z"},[]],"w":true}})");

    // A value still inside a container is not taken.
    const json_value_t *w = json_object_find("w", json_value_object(adopted));
    // w is still a member of the adopted object; taking it would give it two owners. Neither
    // refusal may change the array, hence the size check.
    EXPECT_EQ(json_array_append(arr, 0, w), nullptr);
    EXPECT_EQ(json_array_append(arr, 0, static_cast<json_value_t *>(nullptr)), nullptr);
    EXPECT_EQ(json_array_size(arr), 5u);
    json_value_destroy(root);
}

TEST(JsonValue, CopyIsDeepAndIndependent)
{
    // Between them: a repeated name, empty containers at several depths, an escaped character,
    // negative zero, a large exponent, and roots that are not containers.
    const char *texts[] = {
        R"({"a":1,"b":[true,{"c":"d"}],"a":2,"e":{}})",
        R"([[],[[]],"\u00e9",-0,1e300])",
        R"("s")",
        "null",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        json_value_t *orig = parse_ok(text);
        std::string before = json_test_dump(orig);
        json_value_t *copy = json_value_copy(orig);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, orig);
        EXPECT_EQ(json_test_dump(copy), before);

        // Changing the copy leaves the original alone, and the copy outlives it.
        if (json_object_t *obj = json_value_object(copy))
            json_value_destroy(json_object_remove(json_object_next_value(nullptr, obj), obj));
        // An object copy loses its first member and an array copy gains a 7; the string and null
        // copies stay as they are.
        if (json_array_t *arr = json_value_array(copy))
            json_array_append(arr, JSON_VALUE_NUMBER, 7.0);
        EXPECT_EQ(json_test_dump(orig), before);
        std::string changed = json_test_dump(copy);
        // The original goes first, so a copy that still leaned on its memory would be caught by
        // the next dump.
        json_value_destroy(orig);
        EXPECT_EQ(json_test_dump(copy), changed);
        json_value_destroy(copy);
    }
}

TEST(JsonValue, DeepTreesFromMutationNeedNoRecursion)
{
    // Mutation can nest far beyond the parse limit; copy and destroy must
    // walk such trees without recursing.
    const int depth = 200000;
    json_value_t *root = json_value_create(JSON_VALUE_ARRAY);
    json_array_t *arr = json_value_array(root);
    // Each array gets a child and then its own level number, and the loop descends into the child.
    // With a depth of 2 the result is [[[],1],0].
    for (int i = 0; i < depth; i++) {
        const json_value_t *child = json_array_append(arr, JSON_VALUE_ARRAY);
        ASSERT_NE(child, nullptr);
        json_array_append(arr, JSON_VALUE_NUMBER, static_cast<double>(i));
        arr = json_value_array(child);
    }
    json_value_t *copy = json_value_copy(root);
    ASSERT_NE(copy, nullptr);
    int levels = 0;
    const json_value_t *v = copy;
    // Goes down through the first element and checks the last, which is the level number. It stops
    // at the innermost array, the only empty one.
    while (json_array_size(json_value_array(v)) != 0) {
        const json_array_t *a = json_value_array(v);
        EXPECT_EQ(json_value_number(json_array_prev_value(nullptr, a)), levels);
        v = json_array_next_value(nullptr, a);
        levels++;
    }
    EXPECT_EQ(levels, depth);
    json_value_destroy(root);
    json_value_destroy(copy);
}

TEST(JsonValue, PartsOfOneTreeLiveOnTheirOwn)
{
    // Members removed from a parsed tree share its memory blocks; each part
    // must stay readable until it is destroyed, in any order.
    std::string text = "[";
    for (int i = 0; i < 20000; i++)
        text += std::string(i ? "," : "") + "{\"k\":\"value number " + std::to_string(i) + "\"}";
    text += "]";
    json_value_t *root = parse_ok(text.c_str());
    json_array_t *arr = json_value_array(root);
    std::vector<json_value_t *> parts;
    // Removing the head each time makes parts[i] the item numbered i, which the check below
    // depends on.
    for (int i = 0; i < 100; i++)
        parts.push_back(json_array_remove(json_array_next_value(nullptr, arr), arr));
    // The tree goes while 100 parts are still held, so the shared blocks must last until those
    // parts are gone too.
    json_value_destroy(root);
    for (int i = 0; i < 100; i++) {
        const json_value_t *k = json_object_find("k", json_value_object(parts[i]));
        EXPECT_EQ(std::string(json_value_string(k)), "value number " + std::to_string(i));
        json_value_destroy(parts[i]);
    }
}

// Runs op with the n-th allocation failing, for n = 1, 2, ... until op
// succeeds; op must clean up on failure (LeakSanitizer checks at exit).
template<class Op>
int fail_each_allocation(Op op)
{
    // The upper bound turns an op that never succeeds into a test failure instead of an endless
    // loop.
    for (int n = 1; n < 10000; n++) {
        common_detail::fail_countdown.store(n);
        bool ok = op();
        // Reads what is left of the countdown and switches it off before other code allocates. If
        // op needs 3 allocations, n = 1 to 3 fail; n = 4 succeeds with 1 left, and 4 is returned.
        long left = common_detail::fail_countdown.exchange(0);
        if (ok) {
            // With nothing left, the n-th allocation did fail, and op reported success all the
            // same.
            EXPECT_GT(left, 0) << "succeeded although allocation " << n << " failed";
            return n;
        }
    }
    ADD_FAILURE() << "never succeeded";
    return 0;
}

TEST(JsonValue, AllocationFailureLeavesNothingBehind)
{
    // Large enough to reach the big arena blocks, in parse and in copy.
    std::string text = "{\"list\":[";
    for (int i = 0; i < 60000; i++)
        text += std::string(i ? "," : "") + "\"item " + std::to_string(i) + "\"";
    text += "],\"long\":\"" + std::string(100000, 'x') + "\",\"n\":[1.5,true,{}]}";

    int tries = fail_each_allocation([&text] {
        json_value_t *val = json_value_parse(text.c_str());
        // Runs for a failed parse too, where val is null.
        json_value_destroy(val);
        return val != nullptr;
    });
    EXPECT_GT(tries, 20); // the warm-up heap nodes, the blocks, the long string

    // Parsed with no failure armed. The same original then serves all copy attempts, so a failed
    // copy must not damage it.
    json_value_t *orig = parse_ok(text.c_str());
    tries = fail_each_allocation([orig] {
        json_value_t *copy = json_value_copy(orig);
        json_value_destroy(copy);
        return copy != nullptr;
    });
    EXPECT_GT(tries, 20);

    fail_each_allocation([orig] {
        json_value_t *copy = json_value_copy(orig);
        if (!copy)
            return false;
        json_value_t *root = json_value_create(JSON_VALUE_OBJECT);
        if (!root) {
            // Nothing owns the copy yet, so it has to be freed by hand on this path.
            json_value_destroy(copy);
            return false;
        }
        // From this append on, copy is no longer freed here, whether or not the append succeeds.
        // The second append runs only if the first one worked.
        bool ok = json_object_append(json_value_object(root), "c", 0, copy) &&
                  json_object_append(json_value_object(root), "s", JSON_VALUE_STRING, "x");
        // Reached on success and failure alike; it frees root together with whatever was appended.
        json_value_destroy(root);
        return ok;
    });
    json_value_destroy(orig);
}

} // namespace
