#pragma once

namespace net_detail
{

template<class T>
class IntrusiveList;

// The links of an element of an IntrusiveList, as a base of the element,
// so that listing it allocates nothing. An element is in one list at most.
class IntrusiveListNode
{
public:
    bool listed() const { return next_ != nullptr; }

protected:
    IntrusiveListNode() = default;
    ~IntrusiveListNode() = default;
    IntrusiveListNode(const IntrusiveListNode&) = delete;
    IntrusiveListNode& operator=(const IntrusiveListNode&) = delete;

private:
    IntrusiveListNode *prev_ = nullptr;
    IntrusiveListNode *next_ = nullptr;

    template<class T>
    friend class IntrusiveList;
};

// A doubly-linked list of T (derived from IntrusiveListNode), in the order
// the elements were added. Circular around a node of its own, so adding
// and removing are a few stores without a case for the ends, and an
// element leaves whichever list holds it without that list at hand. The
// elements point into the list: it is neither copied nor moved, and must
// be empty when destroyed. Not locked.
template<class T>
class IntrusiveList
{
public:
    IntrusiveList() { end_.prev_ = end_.next_ = &end_; }
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    bool empty() const { return end_.next_ == &end_; }

    // The oldest element, or null.
    T *front() const { return empty() ? nullptr : static_cast<T *>(end_.next_); }
    bool is_front(const T *e) const
    {
        return end_.next_ == static_cast<const IntrusiveListNode *>(e);
    }

    // e must not be listed.
    void push_back(T *e)
    {
        IntrusiveListNode *n = e;
        n->prev_ = end_.prev_;
        n->next_ = &end_;
        end_.prev_->next_ = n;
        end_.prev_ = n;
    }

    // Takes e out of the list that holds it; e must be listed.
    static void remove(T *e)
    {
        IntrusiveListNode *n = e;
        n->prev_->next_ = n->next_;
        n->next_->prev_ = n->prev_;
        n->prev_ = n->next_ = nullptr;
    }

private:
    IntrusiveListNode end_; // links the last element to the first
};

} // namespace net_detail
