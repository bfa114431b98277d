#include "base/Json.h"

#include <sstream>
#include <utility>

#include "base/detail/JsonWriter.h"

namespace morvel
{

// ---- iteration -------------------------------------------------------------

Json::IteratorBase::IteratorBase(const IteratorBase& other)
{
    // A write through other's cached handle may have replaced the value, and val_ would then name
    // a destroyed node. json_ is not copied, since each iterator deletes its own handle.
    other.sync();
    val_ = other.val_;
    key_ = other.key_;
    parent_ = other.parent_;
}

Json::IteratorBase::IteratorBase(IteratorBase&& other) noexcept
    : val_(other.val_), key_(other.key_), json_(other.json_), parent_(other.parent_)
{
    // Both destructors would delete the handle otherwise. No sync is needed here: json_ moves
    // along with val_, so a pending replacement can still be picked up later.
    other.json_ = nullptr;
}

Json::IteratorBase& Json::IteratorBase::operator=(const IteratorBase& other)
{
    if (this != &other)
    {
        other.sync();
        // Also drops this iterator's cached handle, which stands for the old position.
        move_to(other.val_, other.key_);
        parent_ = other.parent_;
    }
    return *this;
}

Json::IteratorBase& Json::IteratorBase::operator=(IteratorBase&& other) noexcept
{
    if (this != &other)
    {
        delete json_;
        val_ = other.val_;
        key_ = other.key_;
        json_ = other.json_;
        parent_ = other.parent_;
        other.json_ = nullptr;
    }
    return *this;
}

Json::IteratorBase::~IteratorBase()
{
    delete json_;
}

Json& Json::IteratorBase::operator*() const
{
    // The handle is built on the first dereference and kept until the iterator moves, so repeated
    // dereferences see each other's writes. key_ is null for array elements, and a std::string
    // must not be built from a null pointer.
    if (!json_)
        json_ = new Json(val_, parent_, key_ ? std::string(key_) : std::string());
    return *json_;
}

Json* Json::IteratorBase::operator->() const
{
    return &**this;
}

// Detects a replaced value by comparing the cached handle's node_ with val_. The parent_ test
// passes over a handle that was since assigned something unrelated, whose node_ is no child of
// this container.
void Json::IteratorBase::sync() const
{
    // After a write-through the handle refers to the new value, which took
    // the old one's place; the old value is gone.
    if (json_ && json_->parent_ == parent_ && json_->node_ && json_->node_ != val_)
    {
        val_ = json_->node_;
        // The old name was freed with the old member, so it is read again from the new one; an
        // array has no names and gives null.
        const json_object_t* obj = json_value_object(parent_);
        key_ = obj ? json_object_value_name(val_, obj) : nullptr;
    }
}

// Deleting the cached handle makes the next dereference build one for the new position. A
// reference obtained from operator* before the move dangles afterwards.
void Json::IteratorBase::move_to(const json_value_t* val, const char* key)
{
    val_ = val;
    key_ = key;
    delete json_;
    json_ = nullptr;
}

// A null val_ is the end position. An empty container, a plain value and a missing value all start
// there, so a loop over them does not run.
void Json::iterator::set_begin()
{
    const json_object_t* obj = parent_ ? json_value_object(parent_) : nullptr;
    const json_array_t* arr = parent_ ? json_value_array(parent_) : nullptr;
    if (obj)
        move_to(json_object_next_value(nullptr, obj), json_object_next_name(nullptr, obj));
    else if (arr)
        move_to(json_array_next_value(nullptr, arr), nullptr);
    else
        move_to(nullptr, nullptr);
}

void Json::iterator::set_end()
{
    move_to(nullptr, nullptr);
}

void Json::iterator::forward()
{
    // The neighbour is looked up from val_, which must therefore be a live node; without this,
    // stepping after a write would read the destroyed one.
    sync();
    // To the parser's next calls a null position means "give me the first", so advancing from the
    // end would wrap round to the start.
    if (!val_)
        return;
    if (const json_object_t* obj = json_value_object(parent_))
        move_to(json_object_next_value(val_, obj), json_object_next_name(key_, obj));
    else
        move_to(json_array_next_value(val_, json_value_array(parent_)), nullptr);
}

void Json::reverse_iterator::set_rbegin()
{
    const json_object_t* obj = parent_ ? json_value_object(parent_) : nullptr;
    const json_array_t* arr = parent_ ? json_value_array(parent_) : nullptr;
    if (obj)
        move_to(json_object_prev_value(nullptr, obj), json_object_prev_name(nullptr, obj));
    else if (arr)
        move_to(json_array_prev_value(nullptr, arr), nullptr);
    else
        move_to(nullptr, nullptr);
}

void Json::reverse_iterator::set_rend()
{
    move_to(nullptr, nullptr);
}

void Json::reverse_iterator::backward()
{
    sync();
    // Null asks for the last element here, so stepping on from the end must stop as it does in
    // forward().
    if (!val_)
        return;
    if (const json_object_t* obj = json_value_object(parent_))
        move_to(json_object_prev_value(val_, obj), json_object_prev_name(key_, obj));
    else
        move_to(json_array_prev_value(val_, json_value_array(parent_)), nullptr);
}

Json::iterator Json::begin() const
{
    iterator it(node_);
    it.set_begin();
    return it;
}

Json::iterator Json::end() const
{
    iterator it(node_);
    it.set_end();
    return it;
}

Json::reverse_iterator Json::rbegin() const
{
    reverse_iterator it(node_);
    it.set_rbegin();
    return it;
}

Json::reverse_iterator Json::rend() const
{
    reverse_iterator it(node_);
    it.set_rend();
    return it;
}

// ---- construction ----------------------------------------------------------

Json::Json() : node_(make_null()), allocated_(true)
{
}

Json::Json(std::nullptr_t) : Json()
{
}

// The text passes as a C string, so anything after an embedded NUL is not stored.
Json::Json(const std::string& str) : node_(make_string(str.c_str())), allocated_(true)
{
}

Json::Json(const char* str) : node_(make_string(str ? str : "")), allocated_(true)
{
}

Json::Json(double val) : node_(make_number(val)), allocated_(true)
{
}

// Numbers are kept as double, which holds every 32-bit int exactly.
Json::Json(int val) : Json(static_cast<double>(val))
{
}

Json::Json(bool val) : node_(make_bool(val)), allocated_(true)
{
}

Json::Json(JsonType type)
    : node_(json_value_create(type == JsonType::Object ? JSON_VALUE_OBJECT : JSON_VALUE_ARRAY)),
      allocated_(true)
{
}

// The flag only selects this overload over the one that stores str as a string value.
Json::Json(const std::string& str, bool /*parse_flag*/) : node_(json_value_parse(str.c_str()))
{
    // Text that does not parse leaves a handle with no value at all, whose type() is 0; that
    // differs from a parsed JSON null.
    allocated_ = node_ != nullptr;
}

// The copy is a root of its own even when other is a view: parent_ is not taken over, so writes to
// the copy never reach the source tree.
Json::Json(const Json& other) : node_(deep_copy(other.node_))
{
    allocated_ = node_ != nullptr;
}

// Keeps the role of other, so a view or placeholder stays tied to its parent when it is returned
// or moved. The source is left without a value and owns nothing.
Json::Json(Json&& other) noexcept
    : node_(other.node_),
      parent_(other.parent_),
      allocated_(other.allocated_),
      parent_key_(std::move(other.parent_key_))
{
    other.node_ = nullptr;
    other.parent_ = nullptr;
    other.allocated_ = false;
    other.parent_key_.clear();
}

// Builds a view: allocated_ is false because the node belongs to the tree's owner. The parser
// hands out const pointers, and the cast lets later writes go through the same handle.
Json::Json(const json_value_t* node, const json_value_t* parent, const std::string& key)
    : node_(const_cast<json_value_t*>(node)), parent_(parent), allocated_(false), parent_key_(key)
{
}

Json::Json(const json_value_t* node, const json_value_t* parent, std::string&& key)
    : node_(const_cast<json_value_t*>(node)),
      parent_(parent),
      allocated_(false),
      parent_key_(std::move(key))
{
}

Json::~Json()
{
    destroy_own();
}

// Frees the tree only for an owner; a view just forgets its pointer. parent_ and parent_key_ are
// left alone, because the write methods call this midway and the handle goes on standing for the
// same member.
void Json::destroy_own()
{
    if (allocated_ && node_)
        json_value_destroy(node_);
    node_ = nullptr;
    allocated_ = false;
}

// Rebinds this handle to an independent copy and cuts its link to a parent. If it was a view, the
// tree it looked into is not changed.
Json& Json::operator=(const Json& other)
{
    if (this == &other)
        return *this;
    // Copy first: other may refer into this handle's own tree.
    json_value_t* copy = deep_copy(other.node_);
    destroy_own();
    node_ = copy;
    allocated_ = copy != nullptr;
    parent_ = nullptr;
    parent_key_.clear();
    return *this;
}

Json& Json::operator=(Json&& other) noexcept
{
    if (this == &other)
        return *this;

    json_value_t* node = other.node_;
    const json_value_t* parent = other.parent_;
    bool allocated = other.allocated_;
    std::string key = std::move(other.parent_key_);
    // Emptied before anything is destroyed, so other's destructor cannot free a node that this
    // handle now holds.
    other.node_ = nullptr;
    other.parent_ = nullptr;
    other.allocated_ = false;
    other.parent_key_.clear();

    // A view (or placeholder) into the tree this handle is about to destroy:
    // keep the value it stands for alive as this handle's new root.
    if (allocated_ && node_ && parent && tree_contains(node_, parent))
    {
        // A placeholder already owns its null and only loses its parent below. A view's node must
        // first be unlinked, or destroy_own() would free it with the rest. With {"a":{"b":1}} in
        // this handle, moving in the view of "a" detaches {"b":1}, frees the remaining object and
        // leaves {"b":1} as the root.
        if (!allocated && node)
        {
            if (json_object_t* obj = json_value_object(parent))
                node = json_object_remove(node, obj);
            else if (json_array_t* arr = json_value_array(parent))
                node = json_array_remove(node, arr);
            allocated = true;
        }
        parent = nullptr;
        key.clear();
    }

    destroy_own();
    node_ = node;
    parent_ = parent;
    allocated_ = allocated;
    parent_key_ = std::move(key);
    return *this;
}

// ---- parsing ---------------------------------------------------------------

Json Json::parse(const std::string& str)
{
    return Json(str, true);
}

Json Json::parse(const std::ifstream& stream)
{
    std::stringstream buffer;
    buffer << stream.rdbuf();
    return parse(buffer.str());
}

// A file that cannot be sized or read in full gives a JSON null, while text that does not parse
// gives a handle with no value, so type() tells the two apart. Reading starts at the beginning of
// the file wherever fp stood.
Json Json::parse(FILE* fp)
{
    if (!fp || fseek(fp, 0, SEEK_END) != 0)
        return Json();
    long length = ftell(fp);
    if (length < 0 || fseek(fp, 0, SEEK_SET) != 0)
        return Json();

    // Read in steps rather than trusting the length with one allocation: a
    // length that is not a file size (a directory, a device) must not become
    // a giant buffer.
    const size_t want = static_cast<size_t>(length);
    std::string text;
    char chunk[16384];
    while (text.size() < want)
    {
        // Asks for no more than is still missing: 20000 bytes are read as 16384 and then 3616. Any
        // smaller result is thus a real short read.
        size_t n = want - text.size() < sizeof chunk ? want - text.size() : sizeof chunk;
        size_t got = fread(chunk, 1, n, fp);
        text.append(chunk, got);
        if (got < n)
            return Json();  // short read
    }
    // Up to the first NUL, as the parser reads it.
    return Json(text.c_str(), true);
}

// ---- whole value -----------------------------------------------------------

void Json::clear()
{
    // Read before the value is destroyed, as it decides what replaces it: a string becomes "", a
    // number 0, a container empty, and true, false and null stay what they are. The handle ends as
    // an owner without a parent, so clearing a view leaves its former tree unchanged.
    int kind = type();
    destroy_own();
    parent_ = nullptr;
    parent_key_.clear();
    switch (kind)
    {
    case JSON_VALUE_STRING:
        node_ = make_string("");
        break;
    case JSON_VALUE_NUMBER:
        node_ = make_number(0);
        break;
    case JSON_VALUE_OBJECT:
    case JSON_VALUE_ARRAY:
    case JSON_VALUE_TRUE:
    case JSON_VALUE_FALSE:
    case JSON_VALUE_NULL:
        node_ = json_value_create(kind);
        break;
    default:  // invalid stays invalid
        break;
    }
    allocated_ = node_ != nullptr;
}

// ---- queries ---------------------------------------------------------------

int Json::type() const
{
    return node_ ? json_value_type(node_) : 0;
}

std::string Json::type_str() const
{
    switch (type())
    {
    case JSON_VALUE_STRING:
        return "string";
    case JSON_VALUE_NUMBER:
        return "number";
    case JSON_VALUE_OBJECT:
        return "object";
    case JSON_VALUE_ARRAY:
        return "array";
    case JSON_VALUE_TRUE:
        return "true";
    case JSON_VALUE_FALSE:
        return "false";
    case JSON_VALUE_NULL:
        return "null";
    default:
        return "unknown";
    }
}

size_t Json::size() const
{
    if (!node_)
        return 0;
    if (const json_object_t* obj = json_value_object(node_))
        return json_object_size(obj);
    if (const json_array_t* arr = json_value_array(node_))
        return json_array_size(arr);
    // Any plain value counts as one, null included, although empty() is true for null.
    return 1;
}

// Tells whether there is content of any kind, not whether a string has length: "" and 0 are not
// empty.
bool Json::empty() const
{
    switch (type())
    {
    case JSON_VALUE_OBJECT:
    case JSON_VALUE_ARRAY:
        return size() == 0;
    case JSON_VALUE_STRING:
    case JSON_VALUE_NUMBER:
    case JSON_VALUE_TRUE:
    case JSON_VALUE_FALSE:
        return false;
    default:  // null, and no value at all
        return true;
    }
}

bool Json::has(const std::string& key) const
{
    const json_object_t* obj = node_ ? json_value_object(node_) : nullptr;
    return obj && json_object_find(key.c_str(), obj) != nullptr;
}

// ---- lookups ---------------------------------------------------------------

Json Json::operator[](const std::string& key)
{
    if (is_root() && is_null())
    {
        to_object();  // and nothing to search
    }
    else
    {
        if (const json_object_t* obj = node_ ? json_value_object(node_) : nullptr)
        {
            if (const json_value_t* v = json_object_find(key.c_str(), obj))
                return Json(v, node_, key);
        }
        // A chained lookup through a placeholder stores it as an object.
        promote(JSON_VALUE_OBJECT);
    }

    // Something other than an object that could not be turned into one; the result is a null tied
    // to no parent.
    if (!is_object())
        return Json();

    // Starts as an owned null, so it reads as null until a write moves it into the parent under
    // key.
    Json placeholder;
    placeholder.parent_ = node_;
    placeholder.parent_key_ = key;
    return placeholder;
}

// Never changes the tree. A missing member gives a null without a parent, so has() is needed to
// tell it from a stored null.
Json Json::operator[](const std::string& key) const
{
    const json_object_t* obj = node_ ? json_value_object(node_) : nullptr;
    const json_value_t* v = obj ? json_object_find(key.c_str(), obj) : nullptr;
    if (!v)
        return Json();
    // The key stays empty; a later write finds the member's name by its node, through
    // own_member().
    return Json(v, node_, std::string());
}

Json Json::operator[](int index)
{
    return static_cast<const Json&>(*this)[index];
}

Json Json::operator[](int index) const
{
    const json_array_t* arr = node_ ? json_value_array(node_) : nullptr;
    if (!arr || index < 0)
        return Json();

    // The parser's arrays are linked, so reaching an element costs index steps. Going through a
    // large array by index is quadratic; iterators are linear. An index past the end gives null
    // and does not extend the array.
    const json_value_t* v = nullptr;
    int pos = 0;
    json_array_for_each(v, arr)
    {
        if (pos++ == index)
            return Json(v, node_, std::string());
    }
    return Json();
}

// ---- stored values ---------------------------------------------------------

json_value_t* Json::make_bool(bool value)
{
    return json_value_create(value ? JSON_VALUE_TRUE : JSON_VALUE_FALSE);
}

json_value_t* Json::make_number(double value)
{
    return json_value_create(JSON_VALUE_NUMBER, value);
}

json_value_t* Json::make_null()
{
    return json_value_create(JSON_VALUE_NULL);
}

json_value_t* Json::make_string(const char* value)
{
    return json_value_create(JSON_VALUE_STRING, value);
}

json_value_t* Json::make_string_array(const std::string* strs, size_t n)
{
    json_value_t* val = json_value_create(JSON_VALUE_ARRAY);
    if (json_array_t* arr = val ? json_value_array(val) : nullptr)
    {
        for (size_t i = 0; i < n; i++)
            json_array_append(arr, JSON_VALUE_STRING, strs[i].c_str());
    }
    return val;
}

// Builds a separate tree that the caller must store or destroy. It recurses once per nesting
// level, so stack use grows with the depth of the value.
json_value_t* Json::deep_copy(const json_value_t* val)
{
    if (!val)
        return nullptr;

    int kind = json_value_type(val);
    switch (kind)
    {
    case JSON_VALUE_STRING:
        return make_string(json_value_string(val));
    case JSON_VALUE_NUMBER:
        return make_number(json_value_number(val));
    case JSON_VALUE_OBJECT:
    {
        json_value_t* dst = json_value_create(JSON_VALUE_OBJECT);
        if (!dst)
            return nullptr;
        json_object_t* to = json_value_object(dst);
        const json_object_t* from = json_value_object(val);
        const char* name;
        const json_value_t* v;
        json_object_for_each(name, v, from)
        {
            // Type 0 tells the parser to link in the ready-made value passed last instead of
            // creating one; the tree owns it from then on. A child that could not be copied is
            // skipped.
            if (json_value_t* c = deep_copy(v))
                json_object_append(to, name, 0, c);
        }
        return dst;
    }
    case JSON_VALUE_ARRAY:
    {
        json_value_t* dst = json_value_create(JSON_VALUE_ARRAY);
        if (!dst)
            return nullptr;
        json_array_t* to = json_value_array(dst);
        const json_array_t* from = json_value_array(val);
        const json_value_t* v;
        json_array_for_each(v, from)
        {
            if (json_value_t* c = deep_copy(v))
                json_array_append(to, 0, c);
        }
        return dst;
    }
    case JSON_VALUE_TRUE:
    case JSON_VALUE_FALSE:
    case JSON_VALUE_NULL:
        return json_value_create(kind);
    default:
        return nullptr;
    }
}

// Compares nodes by identity, not by content, and may visit the whole tree. The move assignment
// asks about the parent rather than the node, because a placeholder's own null is not in the tree
// while its parent is.
bool Json::tree_contains(const json_value_t* tree, const json_value_t* val)
{
    if (tree == val)
        return true;
    const json_value_t* v;
    if (const json_object_t* obj = json_value_object(tree))
    {
        const char* name;
        json_object_for_each(name, v, obj)
        {
            if (tree_contains(v, val))
                return true;
        }
    }
    else if (const json_array_t* arr = json_value_array(tree))
    {
        json_array_for_each(v, arr)
        {
            if (tree_contains(v, val))
                return true;
        }
    }
    return false;
}

// ---- write-through ---------------------------------------------------------

void Json::assign_value(json_value_t* v)
{
    if (!v)
        return;
    if (is_root() || !node_)
    {
        json_value_destroy(v);
        return;
    }
    if (json_value_array(parent_))
        update_arr(v);
    else if (json_value_object(parent_))
        push_back_obj(v);
    else
        json_value_destroy(v);
}

void Json::update_arr(json_value_t* v)
{
    json_array_t* arr = json_value_array(parent_);
    if (!node_)
    {
        json_value_destroy(v);
        return;
    }
    // Inserting before the old element and then removing it keeps the position without counting.
    // Writing 9 over the 2 in [1,2,3] goes through [1,9,2,3] to [1,9,3]. The reverse order would
    // leave no node to insert before.
    const json_value_t* added = json_array_insert_before(node_, arr, 0, v);
    json_value_destroy(json_array_remove(node_, arr));
    node_ = const_cast<json_value_t*>(added);
    allocated_ = false;
}

void Json::push_back_obj(json_value_t* v)
{
    if (is_placeholder())
        placeholder_push_back(v);
    else
        normal_push_back(v);
}

// Searches by node rather than by name, since a name may occur twice in an object and the handle
// may carry no key. The name handed back belongs to the member and is valid only while that member
// exists.
const json_value_t* Json::own_member(const json_object_t* obj, const char** name) const
{
    if (allocated_ || !node_)
        return nullptr;  // a placeholder's null is no member yet
    const char* n;
    const json_value_t* m;
    json_object_for_each(n, m, obj)
    {
        if (m == node_)
        {
            *name = n;
            return m;
        }
    }
    return nullptr;
}

std::string Json::store_key(const json_object_t* obj) const
{
    // A view made by a const lookup or by iteration may carry no key: its
    // member's own name is the one to use.
    const char* name = nullptr;
    if (own_member(obj, &name))
        return name;
    return parent_key_;
}

void Json::placeholder_push_back(json_value_t* v)
{
    json_object_t* obj = json_value_object(parent_);
    // Fetched while node_ is still set, because store_key() may need it to find the name.
    std::string key = store_key(obj);
    // Frees the placeholder's own null and clears allocated_, so the handle ends as a view of a
    // member the tree owns and will not free it a second time.
    destroy_own();
    node_ = const_cast<json_value_t*>(json_object_append(obj, key.c_str(), 0, v));
}

void Json::normal_push_back(json_value_t* v)
{
    json_object_t* obj = json_value_object(parent_);

    // The member this handle stands for: its own value when that is still a
    // member, otherwise the first member named parent_key_.
    const char* name = nullptr;
    const json_value_t* target = own_member(obj, &name);
    if (!target)
    {
        target = json_object_find(parent_key_.c_str(), obj);
        name = parent_key_.c_str();
    }

    const json_value_t* added;
    if (target)
    {
        std::string member(name);  // the name dies with the old member
        // As with arrays, the new member goes in before the old one is removed, so the order of
        // members is kept: writing 5 to "a" in {"a":1,"b":2} gives {"a":5,"b":2}. For a moment
        // both members carry the same name.
        added = json_object_insert_before(target, obj, member.c_str(), 0, v);
        json_value_destroy(json_object_remove(target, obj));
    }
    else
    {
        // With no member left to replace, the value is added at the end under the handle's key.
        added = json_object_append(obj, parent_key_.c_str(), 0, v);
    }
    destroy_own();
    node_ = const_cast<json_value_t*>(added);
}

// ---- pushes ----------------------------------------------------------------

void Json::to_object()
{
    if (allocated_ && is_null())
    {
        destroy_own();
        node_ = json_value_create(JSON_VALUE_OBJECT);
        allocated_ = node_ != nullptr;
    }
}

void Json::to_array()
{
    if (allocated_ && is_null())
    {
        destroy_own();
        node_ = json_value_create(JSON_VALUE_ARRAY);
        allocated_ = node_ != nullptr;
    }
}

// Stores an empty container of the given type under a placeholder's key, so that later lookups and
// pushes have a real value to work on. Returns false and changes nothing if the handle is not
// null, has no parent, or its parent is not an object.
bool Json::promote(int type)
{
    if (!is_null() || !parent_)
        return false;
    json_object_t* obj = json_value_object(parent_);
    if (!obj)
        return false;
    std::string key = store_key(obj);
    destroy_own();
    node_ = const_cast<json_value_t*>(json_object_append(obj, key.c_str(), type));
    return true;
}

// Gate for member pushes: makes an object where a null allows it, then reports whether there is
// one. On an array or a plain value it returns false and the push is dropped.
bool Json::can_obj_push_back()
{
    if (is_root())
        to_object();
    else
        promote(JSON_VALUE_OBJECT);
    return is_object();
}

bool Json::can_arr_push_back()
{
    if (is_root())
        to_array();
    else
        promote(JSON_VALUE_ARRAY);
    return is_array();
}

// Owns v from the call on and destroys it when it cannot be stored. It does not look for an
// existing member of that name, so pushing a key twice does not replace the first value; assigning
// through operator[] does.
void Json::push_back_member(const std::string& key, json_value_t* v)
{
    if (!v)
        return;
    if (!can_obj_push_back())
    {
        json_value_destroy(v);
        return;
    }
    json_object_append(json_value_object(node_), key.c_str(), 0, v);
}

// Element counterpart of push_back_member(), with the same ownership of v.
void Json::push_back_element(json_value_t* v)
{
    if (!v)
        return;
    if (!can_arr_push_back())
    {
        json_value_destroy(v);
        return;
    }
    json_array_append(json_value_array(node_), 0, v);
}

void Json::push_back(const std::string& key, bool value)
{
    push_back_member(key, make_bool(value));
}

void Json::push_back(const std::string& key, std::nullptr_t)
{
    push_back_member(key, make_null());
}

void Json::push_back(const std::string& key, const char* value)
{
    push_back_member(key, make_string(value ? value : ""));
}

void Json::push_back(const std::string& key, const std::string& value)
{
    push_back_member(key, make_string(value.c_str()));
}

void Json::push_back(const std::string& key, const std::vector<std::string>& value)
{
    push_back_member(key, make_string_array(value.data(), value.size()));
}

void Json::push_back(const std::string& key, const std::initializer_list<std::string>& value)
{
    push_back_member(key, make_string_array(value.begin(), value.size()));
}

// The copy is complete before the target changes, so a value can be pushed into itself: {"a":1}
// pushed under "s" gives {"a":1,"s":{"a":1}}. A value-less Json copies to null and is ignored.
void Json::push_back(const std::string& key, const Json& value)
{
    push_back_member(key, deep_copy(value.node_));
}

void Json::push_back(const std::string& key, Json&& value)
{
    push_back_member(key, take_or_copy(std::move(value)));
}

void Json::push_back(bool value)
{
    push_back_element(make_bool(value));
}

void Json::push_back(std::nullptr_t)
{
    push_back_element(make_null());
}

void Json::push_back(const char* value)
{
    push_back_element(make_string(value ? value : ""));
}

void Json::push_back(const std::string& value)
{
    push_back_element(make_string(value.c_str()));
}

// Appends the strings one by one rather than as a nested array: pushing "a" and "b" to [] gives
// ["a","b"]. Pushing a Json array adds a single nested element instead. An empty vector still
// turns a null into [].
void Json::push_back(const std::vector<std::string>& value)
{
    if (!can_arr_push_back())
        return;
    json_array_t* arr = json_value_array(node_);
    for (const std::string& s : value)
        json_array_append(arr, JSON_VALUE_STRING, s.c_str());
}

void Json::push_back(const std::initializer_list<std::string>& value)
{
    if (!can_arr_push_back())
        return;
    json_array_t* arr = json_value_array(node_);
    for (const std::string& s : value)
        json_array_append(arr, JSON_VALUE_STRING, s.c_str());
}

void Json::push_back(const Json& value)
{
    push_back_element(deep_copy(value.node_));
}

void Json::push_back(Json&& value)
{
    push_back_element(take_or_copy(std::move(value)));
}

json_value_t* Json::take_or_copy(Json&& value) const
{
    // A view or placeholder stands in a tree through parent_, which must
    // not be value's: the tree would end up inside itself.
    bool movable = value.is_root() && value.allocated_ && value.node_ && &value != this &&
                   (is_root() || !tree_contains(value.node_, parent_));
    if (!movable)
        return deep_copy(value.node_);
    json_value_t* node = value.node_;
    value.node_ = nullptr;
    value.allocated_ = false;
    return node;
}

// Removal only unlinks the value and hands it back, so it must be destroyed separately. Handles
// that refer to it dangle afterwards.
void Json::erase(const std::string& key)
{
    json_object_t* obj = node_ ? json_value_object(node_) : nullptr;
    const json_value_t* v = obj ? json_object_find(key.c_str(), obj) : nullptr;
    if (v)
        json_value_destroy(json_object_remove(v, obj));
}

void Json::erase(int index)
{
    json_array_t* arr = node_ ? json_value_array(node_) : nullptr;
    if (!arr || index < 0)
        return;
    const json_value_t* v = nullptr;
    int pos = 0;
    json_array_for_each(v, arr)
    {
        if (pos++ == index)
        {
            json_value_destroy(json_array_remove(v, arr));
            // The walk must end here, because its next step would start from the node just freed.
            return;
        }
    }
}

// ---- text output -----------------------------------------------------------

std::string Json::dump(int spaces) const
{
    std::string out;
    out.reserve(64);
    value_convert(node_, spaces > 0 ? spaces : 0, 0, &out);
    return out;
}

void Json::value_convert(const json_value_t* val, int spaces, int depth, std::string* out)
{
    if (!val || !out)
        return;
    switch (json_value_type(val))
    {
    case JSON_VALUE_STRING:
        JsonWriter::append_string(json_value_string(val), out);
        break;
    case JSON_VALUE_NUMBER:
        JsonWriter::append_number(json_value_number(val), out);
        break;
    case JSON_VALUE_OBJECT:
        object_convert(json_value_object(val), spaces, depth, out);
        break;
    case JSON_VALUE_ARRAY:
        array_convert(json_value_array(val), spaces, depth, out);
        break;
    case JSON_VALUE_TRUE:
        out->append("true");
        break;
    case JSON_VALUE_FALSE:
        out->append("false");
        break;
    case JSON_VALUE_NULL:
        out->append("null");
        break;
    default:
        break;
    }
}

void Json::object_convert_not_format(const json_object_t* obj, std::string* out)
{
    out->push_back('{');
    const char* name;
    const json_value_t* v;
    bool first = true;
    json_object_for_each(name, v, obj)
    {
        if (!first)
            out->push_back(',');
        first = false;
        JsonWriter::append_string(name, out);
        out->push_back(':');
        value_convert(v, 0, 0, out);
    }
    out->push_back('}');
}

void Json::array_convert_not_format(const json_array_t* arr, std::string* out)
{
    out->push_back('[');
    const json_value_t* v;
    bool first = true;
    json_array_for_each(v, arr)
    {
        if (!first)
            out->push_back(',');
        first = false;
        value_convert(v, 0, 0, out);
    }
    out->push_back(']');
}

void Json::object_convert(const json_object_t* obj, int spaces, int depth, std::string* out)
{
    if (spaces == 0)
    {
        object_convert_not_format(obj, out);
        return;
    }

    const std::string unit(static_cast<size_t>(spaces), ' ');
    out->append("{\n");
    const char* name;
    const json_value_t* v;
    bool first = true;
    json_object_for_each(name, v, obj)
    {
        if (!first)
            out->append(",\n");
        first = false;
        for (int i = 0; i <= depth; i++)
            out->append(unit);
        JsonWriter::append_string(name, out);
        out->append(": ");
        value_convert(v, spaces, depth + 1, out);
    }
    out->push_back('\n');
    for (int i = 0; i < depth; i++)
        out->append(unit);
    out->push_back('}');
}

void Json::array_convert(const json_array_t* arr, int spaces, int depth, std::string* out)
{
    if (spaces == 0)
    {
        array_convert_not_format(arr, out);
        return;
    }

    const std::string unit(static_cast<size_t>(spaces), ' ');
    out->append("[\n");
    const json_value_t* v;
    bool first = true;
    json_array_for_each(v, arr)
    {
        if (!first)
            out->append(",\n");
        first = false;
        for (int i = 0; i <= depth; i++)
            out->append(unit);
        value_convert(v, spaces, depth + 1, out);
    }
    out->push_back('\n');
    for (int i = 0; i < depth; i++)
        out->append(unit);
    out->push_back(']');
}

}  // namespace morvel
