#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "workflow/json_parser.h"

namespace morvel
{

// The framework's JSON value: a handle onto a value tree of the engine's JSON
// parser. A handle is in one of these roles:
//   root        owns its tree (parent_ null) and destroys it;
//   view        refers into a tree owned by some root (parent_ set, nothing
//               owned); it must not outlive that root, and replacing or
//               erasing the value it refers to invalidates it;
//   placeholder a null the handle owns, standing for member parent_key_ that
//               the object parent_ does not hold yet (made by the non-const
//               key lookup of an absent key);
//   invalid     no value (a failed parse, moved from).
// Views and placeholders are meant as temporaries within one statement, e.g.
// doc["rows"].push_back(row) or doc["a"]["b"] = 1.
//
// Nothing is reported: an operation that does not fit the kind of value does
// nothing, and failed lookups answer a fresh null that belongs to no tree.
// Every value stored into a tree is newly created there or a deep copy.
//
// A tree and all handles into it belong to one thread at a time.
class Json
{
public:
    enum class JsonType : int
    {
        Object = 0,
        Array = 1,
    };

    // Forward and reverse iteration over an object's members or an array's
    // elements; any other kind is an empty range. Dereferencing yields a view
    // of the current value whose key() is the member name (empty for array
    // elements); assigning through it replaces that member or element, and
    // iteration goes on after the new value. Removing the current element
    // from its container invalidates the iterator.
    class IteratorBase
    {
    public:
        IteratorBase() = default;
        explicit IteratorBase(const json_value_t* container) : parent_(container) {}
        IteratorBase(const IteratorBase& other);
        IteratorBase(IteratorBase&& other) noexcept;
        IteratorBase& operator=(const IteratorBase& other);
        IteratorBase& operator=(IteratorBase&& other) noexcept;
        ~IteratorBase();

        Json& operator*() const;
        Json* operator->() const;
        bool operator==(const IteratorBase& other) const
        {
            return parent_ == other.parent_ && val_ == other.val_;
        }
        bool operator!=(const IteratorBase& other) const { return !(*this == other); }

    protected:
        // Picks up a value that was assigned through the current handle.
        void sync() const;
        void move_to(const json_value_t* val, const char* key);

        mutable const json_value_t* val_ = nullptr;  // current element, null at either end
        mutable const char* key_ = nullptr;          // its member name (objects)
        mutable Json* json_ = nullptr;          // handle for the current element, made on demand
        const json_value_t* parent_ = nullptr;  // the container walked
    };

    class iterator : public IteratorBase
    {
    public:
        using IteratorBase::IteratorBase;

        iterator& operator++()
        {
            forward();
            return *this;
        }
        iterator operator++(int)
        {
            iterator old(*this);
            forward();
            return old;
        }

        void set_begin();
        void set_end();
        bool is_end() const { return val_ == nullptr; }

    private:
        void forward();
    };

    class reverse_iterator : public IteratorBase
    {
    public:
        using IteratorBase::IteratorBase;

        reverse_iterator& operator++()
        {
            backward();
            return *this;
        }
        reverse_iterator operator++(int)
        {
            reverse_iterator old(*this);
            backward();
            return old;
        }

        void set_rbegin();
        void set_rend();
        bool is_rend() const { return val_ == nullptr; }

    private:
        void backward();
    };

    // ---- construction --------------------------------------------------

    Json();
    Json(std::nullptr_t);
    Json(const std::string& str);  // a string value, never parsed
    Json(const char* str);
    Json(double val);
    Json(int val);
    Json(bool val);
    // Other arithmetic types store a number as well (converted to double).
    template <typename T,
              std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, int> && !std::is_same_v<T, double>,
                               int> = 0>
    Json(T val) : Json(static_cast<double>(val))
    {
    }
    Json(JsonType type);
    // Parses str; an invalid handle on a syntax error. parse_flag has no effect.
    Json(const std::string& str, bool parse_flag);

    Json(const Json& other);      // deep copy, always an owning root
    Json(Json&& other) noexcept;  // takes the role over; other becomes invalid
    ~Json();

    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;

    // Write-through assignment of a plain value (numbers, bool, nullptr,
    // strings, std::vector<std::string>): replaces the member or element this
    // handle stands for, or stores a placeholder's member. On a root it does
    // nothing. A Json argument selects the copy or move assignment instead.
    template <typename T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, Json>, int> = 0>
    Json& operator=(const T& value)
    {
        if (!is_root())
            assign_value(make_value(value));
        return *this;
    }

    // ---- parsing ---------------------------------------------------------

    static Json parse(const std::string& str);
    // Everything the stream's buffer still holds.
    static Json parse(const std::ifstream& stream);
    // The whole file from its start; a null or unreadable file gives a null
    // root. The file is not closed.
    static Json parse(FILE* fp);

    // ---- whole value -----------------------------------------------------

    Json copy() const { return Json(*this); }
    // Becomes an owning root holding an empty value of the same kind ("", 0,
    // {}, [], or the same true/false/null). A view's member keeps its value.
    void clear();

    // ---- queries ---------------------------------------------------------

    int type() const;
    std::string type_str() const;
    bool is_null() const { return type() == JSON_VALUE_NULL; }
    bool is_number() const { return type() == JSON_VALUE_NUMBER; }
    bool is_boolean() const { return type() == JSON_VALUE_TRUE || type() == JSON_VALUE_FALSE; }
    bool is_object() const { return type() == JSON_VALUE_OBJECT; }
    bool is_array() const { return type() == JSON_VALUE_ARRAY; }
    bool is_string() const { return type() == JSON_VALUE_STRING; }
    bool is_valid() const { return node_ != nullptr; }
    bool is_root() const { return parent_ == nullptr; }
    bool is_placeholder() const { return is_null() && parent_ != nullptr; }

    // Members of an object, elements of an array, 1 for other kinds, 0 for
    // an invalid handle.
    size_t size() const;
    // True for null, for an empty object or array and for an invalid handle.
    bool empty() const;
    bool has(const std::string& key) const;

    // JSON text: compact for 0, otherwise `spaces` blanks per level
    // (a negative width is taken as 0). Empty for an invalid handle.
    std::string dump() const { return dump(0); }
    std::string dump(int spaces) const;

    // The member name this handle stands for (empty for array elements and
    // roots), and the handle itself: for iteration.
    std::string key() const { return parent_key_; }
    const Json& value() const { return *this; }

    // ---- lookups -----------------------------------------------------------

    // May create: a root null becomes {}, a placeholder (or a view of a null
    // member) is stored in its parent as {}, and an absent key gives a
    // placeholder for it.
    Json operator[](const std::string& key);
    Json operator[](const char* key) { return (*this)[std::string(key)]; }
    // Never change anything: a view of the first member of that name, or a
    // fresh null.
    Json operator[](const std::string& key) const;
    Json operator[](const char* key) const { return (*this)[std::string(key)]; }
    // A view of the element at 0-based `index`, or a fresh null.
    Json operator[](int index);
    Json operator[](int index) const;

    // ---- mutation ----------------------------------------------------------

    // Append a member (an existing one of the same name stays). A root null
    // becomes {}, a placeholder is first stored as {}; other non-objects
    // ignore the call.
    void push_back(const std::string& key, bool value);
    void push_back(const std::string& key, std::nullptr_t);
    void push_back(const std::string& key, const char* value);
    void push_back(const std::string& key, const std::string& value);
    void push_back(const std::string& key, const std::vector<std::string>& value);
    void push_back(const std::string& key, const std::initializer_list<std::string>& value);
    void push_back(const std::string& key, const Json& value);  // deep copy
    // An owning root's tree moves in whole, without a copy, and value is
    // left invalid (also when the call is ignored); any other handle, and a
    // root that this handle stands inside of, is deep-copied.
    void push_back(const std::string& key, Json&& value);
    template <typename T,
              std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void push_back(const std::string& key, T value)
    {
        push_back_member(key, make_value(static_cast<double>(value)));
    }

    // Append an element. A root null becomes [], a placeholder is first
    // stored as []; other non-arrays ignore the call. A string list appends
    // one element per string.
    void push_back(bool value);
    void push_back(std::nullptr_t);
    void push_back(const char* value);
    void push_back(const std::string& value);
    void push_back(const std::vector<std::string>& value);
    void push_back(const std::initializer_list<std::string>& value);
    void push_back(const Json& value);  // deep copy
    void push_back(Json&& value);       // as push_back(key, Json&&)
    template <typename T,
              std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void push_back(T value)
    {
        push_back_element(make_value(static_cast<double>(value)));
    }

    // Remove and destroy the first member of that name / the element at that
    // position; nothing when absent or of the wrong kind.
    void erase(const std::string& key);
    void erase(int index);

    // ---- iteration ---------------------------------------------------------

    iterator begin() const;
    iterator end() const;
    reverse_iterator rbegin() const;
    reverse_iterator rend() const;

private:
    // A view into another tree; owns nothing.
    Json(const json_value_t* node, const json_value_t* parent, const std::string& key);
    Json(const json_value_t* node, const json_value_t* parent, std::string&& key);

    // Free-standing values for storing; the tree that receives one takes it
    // over.
    template <typename T>
    static json_value_t* make_value(const T& value)
    {
        using U = std::decay_t<T>;
        if constexpr (std::is_same_v<U, bool>)
            return make_bool(value);
        else if constexpr (std::is_arithmetic_v<U>)
            return make_number(static_cast<double>(value));
        else if constexpr (std::is_same_v<U, std::nullptr_t>)
            return make_null();
        else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
            return make_string(value);
        else if constexpr (std::is_same_v<U, std::string>)
            return make_string(value.c_str());
        else if constexpr (std::is_same_v<U, std::vector<std::string>>)
            return make_string_array(value.data(), value.size());
        else
            static_assert(!sizeof(U), "Json: no stored form for this type");
    }
    static json_value_t* make_bool(bool value);
    static json_value_t* make_number(double value);
    static json_value_t* make_null();
    static json_value_t* make_string(const char* value);
    static json_value_t* make_string_array(const std::string* strs, size_t n);

    static json_value_t* deep_copy(const json_value_t* val);
    static bool tree_contains(const json_value_t* tree, const json_value_t* val);
    // For storing where this handle stands: value's own tree, taken out of
    // it, or a deep copy of it.
    json_value_t* take_or_copy(Json&& value) const;

    // Write-through: stores v (taken over) where this handle stands.
    void assign_value(json_value_t* v);
    void update_arr(json_value_t* v);
    void push_back_obj(json_value_t* v);
    void placeholder_push_back(json_value_t* v);
    void normal_push_back(json_value_t* v);
    // The member whose value this view refers to, if it is one of obj's.
    const json_value_t* own_member(const json_object_t* obj, const char** name) const;
    // The name a value stored for this handle goes under.
    std::string store_key(const json_object_t* obj) const;

    // Container admission for pushes.
    bool can_obj_push_back();
    bool can_arr_push_back();
    void to_object();
    void to_array();
    // A placeholder (or a view of a null member) is stored in its object as
    // a new value of `type` and becomes a view of it.
    bool promote(int type);

    void push_back_member(const std::string& key, json_value_t* v);
    void push_back_element(json_value_t* v);
    void destroy_own();

    static void value_convert(const json_value_t* val, int spaces, int depth, std::string* out);
    static void object_convert(const json_object_t* obj, int spaces, int depth, std::string* out);
    static void object_convert_not_format(const json_object_t* obj, std::string* out);
    static void array_convert(const json_array_t* arr, int spaces, int depth, std::string* out);
    static void array_convert_not_format(const json_array_t* arr, std::string* out);

    json_value_t* node_ = nullptr;
    const json_value_t* parent_ = nullptr;
    bool allocated_ = false;
    std::string parent_key_;
};

}  // namespace morvel
