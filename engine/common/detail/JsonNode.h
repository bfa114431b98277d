#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/detail/JsonArena.h"
#include "workflow/json_parser.h"

// Layout of the JSON tree behind the opaque C types.
//
// Every value sits inside a Node: the node's link chains it into the list of
// its parent object or array (and is null while the value is free-standing),
// an object member's NUL-terminated name follows the node directly, and a
// string's bytes usually follow that (see the STRING_* flags). So a value
// pointer, a name pointer and a link pointer each lead back to their node in
// constant time, and those pointers stay put for the life of the member.

namespace common_detail
{

struct Link
{
    Link *prev;
    Link *next;
};

} // namespace common_detail

// A container is a circular list through a sentinel (head) held by the
// container itself. It is the first member of its json_value, so a
// json_object_t * or json_array_t * leads back to the value (and its size).
struct json_object
{
    common_detail::Link head;
};

struct json_array
{
    common_detail::Link head;
};

struct json_value
{
    union
    {
        const char *string;
        double number;
        json_object object;
        json_array array;
    };
    uint32_t size; // members or elements of a container
    unsigned char type;
    unsigned char flags; // where node and string live: node_place() below
};

namespace common_detail
{

// json_value::flags: bits 0-1 are the Place of the node; STRING_OWN says
// that the string bytes are their own allocation, whose Place is in bits
// 2-3. Without STRING_OWN the bytes follow the node (and its name) inside
// the node's allocation.
enum : unsigned char
{
    STRING_OWN = 16,
};

inline Place node_place(const json_value *val)
{
    return static_cast<Place>(val->flags & 3);
}

inline Place string_place(const json_value *val)
{
    return static_cast<Place>(val->flags >> 2 & 3);
}

inline unsigned char own_string_flags(Place place)
{
    return static_cast<unsigned char>(STRING_OWN | place << 2);
}

struct Node
{
    Link link; // first, so a Link * of a member is its Node *
    json_value value;

    char *name() { return reinterpret_cast<char *>(this + 1); }
};

static_assert(offsetof(Node, link) == 0, "a member's link is its node");
static_assert(sizeof(Node) == 40, "nodes stay small: they are most of a tree's memory");
static_assert(sizeof(Node) % 8 == 0, "names and strings follow the node");

inline Node *node_of(const json_value *val)
{
    return reinterpret_cast<Node *>(reinterpret_cast<char *>(const_cast<json_value *>(val)) -
                                    offsetof(Node, value));
}

inline Node *node_of_name(const char *name)
{
    return reinterpret_cast<Node *>(const_cast<char *>(name)) - 1;
}

// Containers hold at most this many members or elements.
constexpr uint32_t MAX_CONTAINER_SIZE = UINT32_MAX;

inline json_value *value_of(const json_object *obj)
{
    return reinterpret_cast<json_value *>(const_cast<json_object *>(obj));
}

inline json_value *value_of(const json_array *arr)
{
    return reinterpret_cast<json_value *>(const_cast<json_array *>(arr));
}

inline Node *node_of_link(Link *link)
{
    return reinterpret_cast<Node *>(link);
}

inline void list_init(Link *head)
{
    head->prev = head;
    head->next = head;
}

inline void list_insert_before(Link *pos, Link *link)
{
    link->next = pos;
    link->prev = pos->prev;
    pos->prev->next = link;
    pos->prev = link;
}

inline void list_insert_after(Link *pos, Link *link)
{
    list_insert_before(pos->next, link);
}

inline void list_unlink(Link *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->prev = nullptr;
    link->next = nullptr;
}

// Moves the list of src (a container of size n) to the sentinel dst; src is
// left unusable.
inline void list_move(Link *dst, Link *src, uint32_t n)
{
    if (n == 0) {
        list_init(dst);
        return;
    }
    dst->next = src->next;
    dst->prev = src->prev;
    dst->next->prev = dst;
    dst->prev->next = dst;
}

inline bool is_container(const json_value *val)
{
    return val->type == JSON_VALUE_OBJECT || val->type == JSON_VALUE_ARRAY;
}

} // namespace common_detail
