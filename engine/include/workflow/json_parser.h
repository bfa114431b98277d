#pragma once

#include <stddef.h>

/*
 * A JSON value tree with a C interface.
 *
 * Ownership: a value returned by json_value_parse, json_value_create,
 * json_value_copy, json_object_remove or json_array_remove is free-standing
 * and belongs to the caller, who frees it with json_value_destroy. Every
 * other pointer (from the accessors, find, next/prev, append and insert)
 * points into a tree: it stays valid until that element is removed or the
 * tree is destroyed, and must never be passed to json_value_destroy.
 *
 * Objects keep their members in insertion order, duplicate names included.
 * Appending, inserting and removing (given the value) take constant time;
 * lookup by name is linear.
 *
 * A tree belongs to one thread at a time; distinct trees are independent.
 */

// clang-format off
#define JSON_VALUE_STRING   1
#define JSON_VALUE_NUMBER   2
#define JSON_VALUE_OBJECT   3
#define JSON_VALUE_ARRAY    4
#define JSON_VALUE_TRUE     5
#define JSON_VALUE_FALSE    6
#define JSON_VALUE_NULL     7

/* Arrays and objects nested deeper than this make json_value_parse fail. */
#define JSON_DEPTH_LIMIT    1024
// clang-format on

typedef struct json_value json_value_t;
typedef struct json_object json_object_t;
typedef struct json_array json_array_t;

#ifdef __cplusplus
extern "C"
{
#endif

/*
 * Parses the NUL-terminated text as strict RFC 8259 JSON: one value of any
 * kind with optional blank, tab, LF or CR around it. Returns a new tree, or
 * null on a syntax error, a nesting deeper than JSON_DEPTH_LIMIT, a null
 * text or allocation failure. "\u0000" is stored as a NUL inside the text,
 * so C-string readers see the text end there.
 */
json_value_t *json_value_parse(const char *text);

/*
 * A new free-standing value. The argument after type depends on it:
 * JSON_VALUE_STRING a const char * (copied up to its NUL), JSON_VALUE_NUMBER
 * a double (pass a real double through the variadic call), the other kinds
 * nothing (objects and arrays start empty). Null for an unknown type or on
 * allocation failure.
 */
json_value_t *json_value_create(int type, ...);

/* Frees a free-standing value and everything inside it. Null is ignored. */
void json_value_destroy(json_value_t *val);

/* A deep copy as a new free-standing value; null on allocation failure. */
json_value_t *json_value_copy(const json_value_t *val);

int json_value_type(const json_value_t *val);
/* Null if val is not a string. */
const char *json_value_string(const json_value_t *val);
/* NaN if val is not a number. */
double json_value_number(const json_value_t *val);
/* Null if val is not an object (array). */
json_object_t *json_value_object(const json_value_t *val);
json_array_t *json_value_array(const json_value_t *val);

/*
 * Objects. Names and values returned here are the members' own storage and
 * identify the member: pass them back to walk on. Null as the position gives
 * the first (last) member; null is returned past the end.
 */
const json_value_t *json_object_find(const char *name, const json_object_t *obj);
size_t json_object_size(const json_object_t *obj);
const char *json_object_next_name(const char *name, const json_object_t *obj);
const json_value_t *json_object_next_value(const json_value_t *val, const json_object_t *obj);
const char *json_object_prev_name(const char *name, const json_object_t *obj);
const json_value_t *json_object_prev_value(const json_value_t *val, const json_object_t *obj);
/* The name of the member whose value is val (val must be in obj). */
const char *json_object_value_name(const json_value_t *val, const json_object_t *obj);

/*
 * Adds a member named name (copied; no check for an existing one) and
 * returns its value, or null on allocation failure. The arguments after
 * type are those of json_value_create, plus type 0: the next argument is a
 * free-standing json_value_t * that the object takes over; that pointer is
 * dead afterwards, also when the call fails.
 */
const json_value_t *json_object_append(json_object_t *obj, const char *name, int type, ...);
/* New member right before the one whose value is val (null: at the end). */
const json_value_t *json_object_insert_before(const json_value_t *val, json_object_t *obj,
                                              const char *name, int type, ...);
/* New member right after the one whose value is val (null: at the start). */
const json_value_t *json_object_insert_after(const json_value_t *val, json_object_t *obj,
                                             const char *name, int type, ...);
/*
 * Unlinks the member whose value is val (it must be in obj) and returns the
 * value free-standing; the caller destroys it.
 */
json_value_t *json_object_remove(const json_value_t *val, json_object_t *obj);

/* Arrays: the same semantics without names. */
size_t json_array_size(const json_array_t *arr);
const json_value_t *json_array_next_value(const json_value_t *val, const json_array_t *arr);
const json_value_t *json_array_prev_value(const json_value_t *val, const json_array_t *arr);
const json_value_t *json_array_append(json_array_t *arr, int type, ...);
const json_value_t *json_array_insert_before(const json_value_t *val, json_array_t *arr, int type,
                                             ...);
const json_value_t *json_array_insert_after(const json_value_t *val, json_array_t *arr, int type,
                                            ...);
json_value_t *json_array_remove(const json_value_t *val, json_array_t *arr);

#ifdef __cplusplus
}
#endif

/*
 * Walks. name (const char *) and val (const json_value_t *) are variables
 * of the caller; do not remove the current element inside the loop body.
 */
#define json_object_for_each(name, val, obj)                                                       \
    for (name = NULL, val = NULL; (name = json_object_next_name(name, obj)) != NULL &&             \
                                  (val = json_object_next_value(val, obj)) != NULL;)

#define json_object_for_each_prev(name, val, obj)                                                  \
    for (name = NULL, val = NULL; (name = json_object_prev_name(name, obj)) != NULL &&             \
                                  (val = json_object_prev_value(val, obj)) != NULL;)

#define json_array_for_each(val, arr)                                                              \
    for (val = NULL; (val = json_array_next_value(val, arr)) != NULL;)

#define json_array_for_each_prev(val, arr)                                                         \
    for (val = NULL; (val = json_array_prev_value(val, arr)) != NULL;)
