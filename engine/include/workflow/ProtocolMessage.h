#pragma once

#include <stddef.h>

#include "workflow/CommMessage.h"

namespace protocol
{

// Base of every protocol message (HTTP, MySQL, Redis): one object is both
// what a connection sends (encode) and what it feeds received bytes into
// (append). Subclasses implement both; this class only carries the size
// limit, which a parser enforces over everything it receives for one
// message (start line, headers and body for HTTP) and reports as EMSGSIZE.
//
// A message is used by one thread at a time. Moving one transfers the size
// limit; the feedback sink of CommMessageIn is never transferred (it belongs
// to the receive in progress on the source).
class ProtocolMessage : public CommMessageOut, public CommMessageIn
{
public:
    ProtocolMessage() = default;
    ProtocolMessage(ProtocolMessage&& other) noexcept :
        CommMessageOut(),
        CommMessageIn(),
        size_limit_(other.size_limit_)
    {
    }
    ProtocolMessage& operator=(ProtocolMessage&& other) noexcept
    {
        size_limit_ = other.size_limit_;
        return *this;
    }
    ProtocolMessage(const ProtocolMessage&) = delete;
    ProtocolMessage& operator=(const ProtocolMessage&) = delete;
    ~ProtocolMessage() override = default;

    // In bytes; (size_t)-1, the default, means unlimited. Set it before the
    // first byte is appended.
    void set_size_limit(size_t limit) { size_limit_ = limit; }
    size_t get_size_limit() const { return size_limit_; }

protected:
    size_t size_limit_ = (size_t)-1;
};

} // namespace protocol
