/*
 * Implements the C interface for parsing, building, walking and editing JSON trees. Parsing goes
 * to JsonReader, and whole-tree copying and freeing go to JsonTree. The append and insert
 * functions only choose a list position, then pass through object_insert or array_insert to
 * insert, which has make_node build the node before linking and counting it. Members sit in a
 * circular list whose sentinel is the container's own head, so the same link arithmetic serves
 * both ends. Ownership hangs on the node's link: a linked value belongs to its container, an
 * unlinked one to the caller.
 */
#include "workflow/json_parser.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "common/detail/JsonArena.h"
#include "common/detail/JsonNode.h"
#include "common/detail/JsonReader.h"
#include "common/detail/JsonTree.h"

using common_detail::JsonTree;
using common_detail::Link;
using common_detail::Node;
using common_detail::node_of;
using common_detail::node_of_link;
using common_detail::node_of_name;

namespace
{

// A linked node's next is never null, even for a sole member, because the list closes through the
// sentinel. Null therefore marks a value that no container holds.
bool is_free_standing(const json_value *val)
{
    return node_of(val)->link.next == nullptr;
}

// A new heap node named name (null: none) holding the value described by
// type and the variadic arguments, as json_value_create and the append and
// insert functions take them. Type 0 takes over a free-standing value: its
// content moves into the new node and its shell is freed; on failure it is
// destroyed, so the caller's pointer is dead either way.
Node *make_node(const char *name, int type, va_list ap)
{
    Node *node;
    char *bytes;
    switch (type) {
    case 0:
    {
        json_value *src = va_arg(ap, json_value *);
        // A null or still linked value is refused without being destroyed, since a linked one
        // remains the property of its container.
        if (!src || !is_free_standing(src))
            return nullptr;
        Node *from = node_of(src);
        if (common_detail::is_container(src)) {
            node = JsonTree::alloc_node(nullptr, name, 0, nullptr);
            if (!node) {
                JsonTree::destroy(from);
                return nullptr;
            }
            // children() picks the list head by the value's type, so the type must be set before
            // the next line asks for it.
            node->value.type = src->type;
            Link *dst_head = JsonTree::children(&node->value);
            Link *src_head = JsonTree::children(src);
            common_detail::list_move(dst_head, src_head, src->size);
            node->value.size = src->size;
            // Only the shell goes, as the children now hang from the new node; destroy here would
            // be meant for a value that still has its content.
            JsonTree::free_shell(from);
        } else {
            // A scalar is copied rather than moved. The original is destroyed whether or not the
            // copy succeeded, and a failed copy leaves node null for the return below.
            node = JsonTree::clone_shallow(nullptr, src, name);
            JsonTree::destroy(from);
        }
        return node;
    }

    case JSON_VALUE_STRING:
    {
        const char *str = va_arg(ap, const char *);
        if (!str)
            return nullptr;
        size_t len = strlen(str);
        // The characters share the node's allocation, placed after the name. For "abc" this asks
        // for 4 extra bytes, the last one for the terminating NUL.
        node = JsonTree::alloc_node(nullptr, name, len + 1, &bytes);
        if (!node)
            return nullptr;
        memcpy(bytes, str, len + 1);
        node->value.string = bytes;
        break;
    }

    case JSON_VALUE_NUMBER:
    {
        // The variadic argument must really be a double: a caller has to write 1.0, because
        // passing the int 1 is undefined behaviour.
        double number = va_arg(ap, double);
        node = JsonTree::alloc_node(nullptr, name, 0, nullptr);
        if (!node)
            return nullptr;
        node->value.number = number;
        break;
    }

    case JSON_VALUE_OBJECT:
        node = JsonTree::alloc_node(nullptr, name, 0, nullptr);
        if (!node)
            return nullptr;
        common_detail::list_init(&node->value.object.head);
        node->value.size = 0;
        break;

    case JSON_VALUE_ARRAY:
        node = JsonTree::alloc_node(nullptr, name, 0, nullptr);
        if (!node)
            return nullptr;
        common_detail::list_init(&node->value.array.head);
        node->value.size = 0;
        break;

    // These kinds have no payload, so no variadic argument is read.
    case JSON_VALUE_TRUE:
    case JSON_VALUE_FALSE:
    case JSON_VALUE_NULL:
        node = JsonTree::alloc_node(nullptr, name, 0, nullptr);
        if (!node)
            return nullptr;
        break;

    default: return nullptr;
    }
    // alloc_node hands back a node of kind null, so the real kind is stored here for every case
    // except adoption, which returned earlier.
    node->value.type = static_cast<unsigned char>(type);
    return node;
}

// Type 0 hands over a value even when the call fails early, so the
// variadic value is consumed and destroyed there too.
void drop_adopted(int type, va_list ap)
{
    // Other types pass nothing that changes owner. The argument list must still be unread here, as
    // the value is taken as its first argument.
    if (type != 0)
        return;
    json_value *src = va_arg(ap, json_value *);
    if (src && is_free_standing(src))
        JsonTree::destroy(node_of(src));
}

// Links a new node in before pos (a member link or the sentinel) of the
// container value.
const json_value *insert(Link *pos, json_value *container, const char *name, int type, va_list ap)
{
    // The limit is tested before make_node so that the argument list is still unread for
    // drop_adopted. Once make_node has run, it has dealt with an adopted value itself, and a
    // failure needs no second drop.
    if (container->size == common_detail::MAX_CONTAINER_SIZE) {
        drop_adopted(type, ap);
        return nullptr;
    }
    Node *node = make_node(name, type, ap);
    if (!node)
        return nullptr;
    common_detail::list_insert_before(pos, &node->link);
    container->size++;
    return &node->value;
}

// A member must have a name, because json_object_find compares every name with strcmp. When obj is
// null, pos is null too and is never used.
const json_value *object_insert(Link *pos, json_object_t *obj, const char *name, int type,
                                va_list ap)
{
    if (!obj || !name) {
        drop_adopted(type, ap);
        return nullptr;
    }
    return insert(pos, common_detail::value_of(obj), name, type, ap);
}

const json_value *array_insert(Link *pos, json_array_t *arr, int type, va_list ap)
{
    if (!arr) {
        drop_adopted(type, ap);
        return nullptr;
    }
    return insert(pos, common_detail::value_of(arr), nullptr, type, ap);
}

// The member after (before) link in the list with sentinel head; null at
// the end.
Node *step(const Link *link, const Link *head, bool forward)
{
    // Starting from the sentinel gives the first member going forward and the last going backward.
    // In an empty list the sentinel points to itself, so the result is null at once.
    const Link *next = forward ? link->next : link->prev;
    return next == head ? nullptr : node_of_link(const_cast<Link *>(next));
}

} // namespace

extern "C"
{

json_value_t *json_value_parse(const char *text)
{
    if (!text)
        return nullptr;
    return common_detail::JsonReader(text, strlen(text)).parse();
}

json_value_t *json_value_create(int type, ...)
{
    // Adoption makes sense only when inserting into a container. The argument is not read, so the
    // value stays with the caller.
    if (type == 0)
        return nullptr;
    va_list ap;
    va_start(ap, type);
    Node *node = make_node(nullptr, type, ap);
    va_end(ap);
    return node ? &node->value : nullptr;
}

void json_value_destroy(json_value_t *val)
{
    // A value inside a container belongs to the container.
    if (val && is_free_standing(val))
        JsonTree::destroy(node_of(val));
}

json_value_t *json_value_copy(const json_value_t *val)
{
    return val ? JsonTree::copy(val) : nullptr;
}

int json_value_type(const json_value_t *val)
{
    // 0 cannot be mistaken for a real kind, since make_node reserves it for adoption beside the
    // JSON_VALUE constants.
    return val ? val->type : 0;
}

const char *json_value_string(const json_value_t *val)
{
    return val && val->type == JSON_VALUE_STRING ? val->string : nullptr;
}

double json_value_number(const json_value_t *val)
{
    // NAN compares unequal even to itself, so callers must test for it with isnan or check the
    // type first.
    return val && val->type == JSON_VALUE_NUMBER ? val->number : NAN;
}

json_object_t *json_value_object(const json_value_t *val)
{
    if (!val || val->type != JSON_VALUE_OBJECT)
        return nullptr;
    // The result points inside val, so it lives only as long as val does and must not be freed
    // separately.
    return const_cast<json_object_t *>(&val->object);
}

json_array_t *json_value_array(const json_value_t *val)
{
    if (!val || val->type != JSON_VALUE_ARRAY)
        return nullptr;
    return const_cast<json_array_t *>(&val->array);
}

const json_value_t *json_object_find(const char *name, const json_object_t *obj)
{
    if (!name || !obj)
        return nullptr;
    // A linear search in list order. Inserting does not reject duplicates, so after appending "a"
    // as 1 and then "a" as 2, this finds 1.
    for (const Link *link = obj->head.next; link != &obj->head; link = link->next) {
        Node *node = node_of_link(const_cast<Link *>(link));
        if (strcmp(node->name(), name) == 0)
            return &node->value;
    }
    return nullptr;
}

size_t json_object_size(const json_object_t *obj)
{
    return obj ? common_detail::value_of(obj)->size : 0;
}

const char *json_object_next_name(const char *name, const json_object_t *obj)
{
    if (!obj)
        return nullptr;
    // name must be the pointer obtained from this object, not an equal string, because the node's
    // address is computed from it. Null starts at the first member.
    Node *node = step(name ? &node_of_name(name)->link : &obj->head, &obj->head, true);
    return node ? node->name() : nullptr;
}

const json_value_t *json_object_next_value(const json_value_t *val, const json_object_t *obj)
{
    if (!obj)
        return nullptr;
    // The step reads val's own link, so fetch the next value before removing or destroying the
    // current one.
    Node *node = step(val ? &node_of(val)->link : &obj->head, &obj->head, true);
    return node ? &node->value : nullptr;
}

const char *json_object_prev_name(const char *name, const json_object_t *obj)
{
    if (!obj)
        return nullptr;
    Node *node = step(name ? &node_of_name(name)->link : &obj->head, &obj->head, false);
    return node ? node->name() : nullptr;
}

const json_value_t *json_object_prev_value(const json_value_t *val, const json_object_t *obj)
{
    if (!obj)
        return nullptr;
    Node *node = step(val ? &node_of(val)->link : &obj->head, &obj->head, false);
    return node ? &node->value : nullptr;
}

const char *json_object_value_name(const json_value_t *val, const json_object_t *obj)
{
    if (!val || !obj)
        return nullptr;
    return node_of(val)->name();
}

const json_value_t *json_object_append(json_object_t *obj, const char *name, int type, ...)
{
    va_list ap;
    va_start(ap, type);
    const json_value_t *ret = object_insert(obj ? &obj->head : nullptr, obj, name, type, ap);
    va_end(ap);
    return ret;
}

const json_value_t *json_object_insert_before(const json_value_t *val, json_object_t *obj,
                                              const char *name, int type, ...)
{
    va_list ap;
    va_start(ap, type);
    // Null val means before the sentinel, which is the end: with members a, b the new one gives a,
    // b, new. A non-null val must be a member of obj, whose size is the one raised.
    Link *pos = !obj ? nullptr : val ? &node_of(val)->link : &obj->head;
    const json_value_t *ret = object_insert(pos, obj, name, type, ap);
    va_end(ap);
    return ret;
}

const json_value_t *json_object_insert_after(const json_value_t *val, json_object_t *obj,
                                             const char *name, int type, ...)
{
    va_list ap;
    va_start(ap, type);
    // After val is the same as before its successor. Null val selects the first member's place, so
    // a, b becomes new, a, b; in an empty object that place is the sentinel itself.
    Link *pos = !obj ? nullptr : val ? node_of(val)->link.next : obj->head.next;
    const json_value_t *ret = object_insert(pos, obj, name, type, ap);
    va_end(ap);
    return ret;
}

json_value_t *json_object_remove(const json_value_t *val, json_object_t *obj)
{
    // A free-standing value has no neighbours to unlink. Membership in this particular obj is not
    // checked, and a value from another container would lower the wrong count.
    if (!val || !obj || is_free_standing(val))
        return nullptr;
    common_detail::list_unlink(&node_of(val)->link);
    common_detail::value_of(obj)->size--;
    // The caller now owns the value, and should destroy it or hand it to a container with type 0.
    // Both act only on a null next link, so unlinking has to leave it null.
    return const_cast<json_value_t *>(val);
}

size_t json_array_size(const json_array_t *arr)
{
    return arr ? common_detail::value_of(arr)->size : 0;
}

const json_value_t *json_array_next_value(const json_value_t *val, const json_array_t *arr)
{
    if (!arr)
        return nullptr;
    Node *node = step(val ? &node_of(val)->link : &arr->head, &arr->head, true);
    return node ? &node->value : nullptr;
}

const json_value_t *json_array_prev_value(const json_value_t *val, const json_array_t *arr)
{
    if (!arr)
        return nullptr;
    Node *node = step(val ? &node_of(val)->link : &arr->head, &arr->head, false);
    return node ? &node->value : nullptr;
}

const json_value_t *json_array_append(json_array_t *arr, int type, ...)
{
    va_list ap;
    va_start(ap, type);
    const json_value_t *ret = array_insert(arr ? &arr->head : nullptr, arr, type, ap);
    va_end(ap);
    return ret;
}

const json_value_t *json_array_insert_before(const json_value_t *val, json_array_t *arr, int type,
                                             ...)
{
    va_list ap;
    va_start(ap, type);
    // As with objects, null val appends at the end.
    Link *pos = !arr ? nullptr : val ? &node_of(val)->link : &arr->head;
    const json_value_t *ret = array_insert(pos, arr, type, ap);
    va_end(ap);
    return ret;
}

const json_value_t *json_array_insert_after(const json_value_t *val, json_array_t *arr, int type,
                                            ...)
{
    va_list ap;
    va_start(ap, type);
    // Null val inserts at the front: 1, 2 becomes new, 1, 2.
    Link *pos = !arr ? nullptr : val ? node_of(val)->link.next : arr->head.next;
    const json_value_t *ret = array_insert(pos, arr, type, ap);
    va_end(ap);
    return ret;
}

json_value_t *json_array_remove(const json_value_t *val, json_array_t *arr)
{
    // val must belong to arr, as it is arr's size that drops.
    if (!val || !arr || is_free_standing(val))
        return nullptr;
    common_detail::list_unlink(&node_of(val)->link);
    common_detail::value_of(arr)->size--;
    return const_cast<json_value_t *>(val);
}

} // extern "C"
