/*
 * Builds, duplicates and frees the nodes of a JSON tree. Allocation puts a node, its name and its
 * string bytes in one block, and records in the value's flags where that block lives, which is
 * what the freeing code later reads. Copying clones one node at a time and links each clone into
 * its parent before going deeper, so a copy that fails halfway can be freed from its root. Copying
 * and freeing both walk the tree with loops, so deep nesting doesn't deepen the C++ stack.
 */
#include "common/detail/JsonTree.h"

#include <string.h>

namespace common_detail
{

Node *JsonTree::alloc_node(JsonArena *arena, const char *name, size_t extra, char **extra_out)
{
    size_t name_size = name ? strlen(name) + 1 : 0;
    // For the name "id" and the string "abc" this is 40 + 3 + 4 = 47 bytes, both NULs included,
    // and *extra_out points at offset 43.
    size_t size = sizeof(Node) + name_size + extra;
    Place place = PLACE_HEAP;
    Node *node = static_cast<Node *>(arena ? arena->alloc(size, &place) : heap_alloc(size));
    if (!node)
        return nullptr;
    node->link.prev = nullptr;
    node->link.next = nullptr;
    node->value.type = JSON_VALUE_NULL;
    node->value.flags = place;
    if (name)
        memcpy(node->name(), name, name_size);
    if (extra_out)
        *extra_out = node->name() + name_size;
    return node;
}

// Copies everything but children: a container comes out empty, its sentinel linked to itself.
// String bytes go behind the node even if the source has them in their own allocation, so
// STRING_OWN stays clear.
Node *JsonTree::clone_shallow(JsonArena *arena, const json_value *src, const char *name)
{
    size_t len = src->type == JSON_VALUE_STRING ? strlen(src->string) : 0;
    char *bytes = nullptr;
    Node *node = alloc_node(arena, name, src->type == JSON_VALUE_STRING ? len + 1 : 0, &bytes);
    if (!node)
        return nullptr;
    json_value *val = &node->value;
    switch (src->type) {
    case JSON_VALUE_STRING:
        memcpy(bytes, src->string, len + 1);
        val->string = bytes;
        break;
    case JSON_VALUE_NUMBER: val->number = src->number; break;
    case JSON_VALUE_OBJECT:
        list_init(&val->object.head);
        val->size = 0;
        break;
    case JSON_VALUE_ARRAY:
        list_init(&val->array.head);
        val->size = 0;
        break;
    default: break;
    }
    val->type = src->type;
    return node;
}

// The node's old neighbours are not updated, so a member must be unlinked from its parent first.
void JsonTree::destroy(Node *node)
{
    JsonRelease release;
    // Nodes still to free form a chain through link.next; a container's
    // children are spliced in front of it as the container is freed.
    node->link.next = nullptr;
    Link *work = &node->link;
    while (work) {
        Node *cur = node_of_link(work);
        work = work->next;
        json_value *val = &cur->value;
        if (is_container(val)) {
            if (val->size != 0) {
                Link *head = children(val);
                // With children A and B and remaining work R, B now leads to R and work restarts
                // at A. This must precede the release below, because the sentinel lies inside cur.
                head->prev->next = work;
                work = head->next;
            }
        } else if (val->type == JSON_VALUE_STRING && (val->flags & STRING_OWN))
            release_at(release, val->string, 8, string_place(val));
        release_at(release, cur, sizeof(Node), node_place(val));
    }
}

// Frees the node's block alone; children and a separately allocated string are left untouched.
void JsonTree::free_shell(Node *node)
{
    JsonRelease release;
    release_at(release, node, sizeof(Node), node_place(&node->value));
}

json_value *JsonTree::copy(const json_value *src)
{
    // One frame per container being copied: the source, the next source
    // child to copy, the copy.
    struct Frame
    {
        const json_value *src;
        const Link *next;
        json_value *dst;
    };

    JsonArena arena;
    Node *root = clone_shallow(&arena, src, nullptr);
    if (!root)
        return nullptr;

    Frame inline_frames[64];
    Frame *frames = inline_frames;
    size_t capacity = 64;
    size_t depth = 0;
    bool ok = true;

    if (is_container(src) && src->size != 0)
        frames[depth++] = Frame{src, children(src)->next, &root->value};

    while (depth != 0) {
        Frame& frame = frames[depth - 1];
        if (frame.next == children(frame.src)) {
            depth--;
            continue;
        }
        const Node *from = node_of_link(const_cast<Link *>(frame.next));
        // Advanced before any push, since growing the stack leaves the frame reference dangling.
        frame.next = frame.next->next;
        const char *name =
            frame.src->type == JSON_VALUE_OBJECT ? const_cast<Node *>(from)->name() : nullptr;
        Node *to = clone_shallow(&arena, &from->value, name);
        if (!to) {
            ok = false;
            break;
        }
        json_value *dst = frame.dst;
        if (dst->size == MAX_CONTAINER_SIZE) {
            // Not linked yet, so destroying root would miss it.
            JsonTree::destroy(to);
            ok = false;
            break;
        }
        list_insert_before(children(dst), &to->link);
        dst->size++;

        if (is_container(&from->value) && from->value.size != 0) {
            if (depth == capacity) {
                Frame *bigger = static_cast<Frame *>(heap_alloc(2 * capacity * sizeof(Frame)));
                if (!bigger) {
                    ok = false;
                    break;
                }
                memcpy(bigger, frames, depth * sizeof(Frame));
                if (frames != inline_frames)
                    heap_free(frames);
                frames = bigger;
                capacity *= 2;
            }
            frames[depth++] = Frame{&from->value, children(&from->value)->next, &to->value};
        }
    }

    if (frames != inline_frames)
        heap_free(frames);
    arena.seal();
    if (!ok) {
        destroy(root);
        return nullptr;
    }
    return &root->value;
}

} // namespace common_detail
