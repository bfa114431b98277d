#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace morvel
{

// Non-owning view of a run of bytes: a pointer and a length, not
// NUL-terminated by itself. Whoever makes a view keeps the bytes alive and
// unmoved while it is used; a view of a std::string points into that
// string's buffer. Views order byte-wise over unsigned bytes, the shorter
// first on an equal common part: the key order of the route trie.
class StringPiece
{
public:
    StringPiece() : ptr_(nullptr), length_(0) {}
    StringPiece(const char* s) : ptr_(s), length_(s ? strlen(s) : 0) {}
    StringPiece(const std::string& s) : ptr_(s.data()), length_(s.size()) {}
    StringPiece(const char* s, size_t n) : ptr_(s), length_(n) {}
    StringPiece(const void* p, size_t n) : ptr_(static_cast<const char*>(p)), length_(n) {}

    const char* data() const { return ptr_; }
    size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    const char* begin() const { return ptr_; }
    const char* end() const { return ptr_ + length_; }
    // Unchecked.
    char operator[](int i) const { return ptr_[i]; }

    void clear()
    {
        ptr_ = nullptr;
        length_ = 0;
    }
    void set(const char* s, int n)
    {
        ptr_ = s;
        length_ = static_cast<size_t>(n);
    }
    void set(const char* s)
    {
        ptr_ = s;
        length_ = s ? strlen(s) : 0;
    }
    void set(const char* s, size_t n)
    {
        ptr_ = s;
        length_ = n;
    }
    void set(const void* p, size_t n)
    {
        ptr_ = static_cast<const char*>(p);
        length_ = n;
    }

    // None of these checks n against the length: the caller guarantees it.
    void remove_prefix(size_t n)
    {
        ptr_ += n;
        length_ -= n;
    }
    void remove_suffix(size_t n) { length_ -= n; }
    void shrink(size_t front, size_t back)
    {
        remove_prefix(front);
        remove_suffix(back);
    }

    // Negative, zero or positive.
    int compare(const StringPiece& x) const
    {
        size_t common = length_ < x.length_ ? length_ : x.length_;
        // Route segments and header names are short: a byte loop beats the
        // call for them.
        if (common <= 16)
        {
            const auto* a = reinterpret_cast<const unsigned char*>(ptr_);
            const auto* b = reinterpret_cast<const unsigned char*>(x.ptr_);
            for (size_t i = 0; i < common; ++i)
                if (a[i] != b[i])
                    return a[i] < b[i] ? -1 : 1;
        }
        else if (int r = memcmp(ptr_, x.ptr_, common))
        {
            return r;
        }
        if (length_ < x.length_)
            return -1;
        return length_ > x.length_ ? 1 : 0;
    }

    std::string as_string() const { return empty() ? std::string() : std::string(ptr_, length_); }
    void CopyToString(std::string* target) const
    {
        if (empty())
            target->clear();
        else
            target->assign(ptr_, length_);
    }

    bool starts_with(const StringPiece& x) const
    {
        return length_ >= x.length_ && (x.length_ == 0 || memcmp(ptr_, x.ptr_, x.length_) == 0);
    }

private:
    const char* ptr_;
    size_t length_;
};

inline bool operator==(const StringPiece& x, const StringPiece& y)
{
    return x.size() == y.size() && (x.size() == 0 || memcmp(x.data(), y.data(), x.size()) == 0);
}
inline bool operator!=(const StringPiece& x, const StringPiece& y)
{
    return !(x == y);
}
inline bool operator<(const StringPiece& x, const StringPiece& y)
{
    return x.compare(y) < 0;
}
inline bool operator<=(const StringPiece& x, const StringPiece& y)
{
    return x.compare(y) <= 0;
}
inline bool operator>(const StringPiece& x, const StringPiece& y)
{
    return x.compare(y) > 0;
}
inline bool operator>=(const StringPiece& x, const StringPiece& y)
{
    return x.compare(y) >= 0;
}

}  // namespace morvel
