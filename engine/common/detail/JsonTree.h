#pragma once

#include <stddef.h>

#include "common/detail/JsonArena.h"
#include "common/detail/JsonNode.h"

namespace common_detail
{

// Whole-tree operations shared by the parser and the C functions. None of
// them recurses, so the depth of a tree (which mutation can make unbounded)
// never matters.
class JsonTree
{
public:
    // A free-standing node (links null) of kind null with a copy of name
    // (null: no name) and extra bytes of room after it (*extra_out, may be
    // null when extra is 0). From arena when one is given, else the heap.
    static Node *alloc_node(JsonArena *arena, const char *name, size_t extra, char **extra_out);

    // A free-standing node holding a copy of the scalar src (string, number,
    // true, false or null) or an empty container of src's kind.
    static Node *clone_shallow(JsonArena *arena, const json_value *src, const char *name);

    // Frees node, its string and everything inside it.
    static void destroy(Node *node);

    // Frees just node's own memory (not its string, not its children).
    static void free_shell(Node *node);

    // A deep copy as a new free-standing tree; null on allocation failure.
    static json_value *copy(const json_value *src);

    static Link *children(json_value *val)
    {
        return val->type == JSON_VALUE_OBJECT ? &val->object.head : &val->array.head;
    }

    static const Link *children(const json_value *val)
    {
        return val->type == JSON_VALUE_OBJECT ? &val->object.head : &val->array.head;
    }
};

} // namespace common_detail
