/*
 * Walks a message's header lines by index and can remove the line it found last. next_ is where
 * the coming search starts, and last_ is the line erase() would remove, with (size_t)-1 for none.
 * Erasing goes through the message, which keeps its own line records in step.
 */
#include "workflow/HttpUtil.h"

#include "protocol/detail/HttpText.h"

namespace protocol
{

HttpHeaderCursor::HttpHeaderCursor(const HttpMessage *message) :
    message_(const_cast<HttpMessage *>(message))
{
}

bool HttpHeaderCursor::next(std::string& name, std::string& value)
{
    struct HttpMessageHeader h;
    if (!next(&h))
        return false;
    name.assign(static_cast<const char *>(h.name), h.name_len);
    value.assign(static_cast<const char *>(h.value), h.value_len);
    return true;
}

bool HttpHeaderCursor::find(struct HttpMessageHeader *header)
{
    const char *name = static_cast<const char *>(header->name);
    struct HttpMessageHeader h;
    // Starting at next_ lets repeated calls walk through duplicate names. A miss leaves both
    // positions as they were.
    for (size_t i = next_; message_->header_text(i, &h); i++) {
        if (!http_text::iequals(static_cast<const char *>(h.name), h.name_len, name,
                                header->name_len))
            continue;
        header->value = h.value;
        header->value_len = h.value_len;
        last_ = i;
        next_ = i + 1;
        return true;
    }
    return false;
}

bool HttpHeaderCursor::find(const std::string& name, std::string& value)
{
    struct HttpMessageHeader h = {name.data(), name.size(), nullptr, 0};
    if (!find(&h))
        return false;
    value.assign(static_cast<const char *>(h.value), h.value_len);
    return true;
}

bool HttpHeaderCursor::erase()
{
    if (last_ == (size_t)-1)
        return false;
    message_->erase_line(last_);
    next_ = last_;
    last_ = (size_t)-1;
    return true;
}

bool HttpHeaderCursor::find_and_erase(struct HttpMessageHeader *header)
{
    // After a miss last_ may still name an older match, so erase() must not run then.
    return find(header) && erase();
}

bool HttpHeaderCursor::find_and_erase(const std::string& name)
{
    struct HttpMessageHeader h = {name.data(), name.size(), nullptr, 0};
    return find_and_erase(&h);
}

void HttpHeaderCursor::rewind()
{
    next_ = 0;
    last_ = (size_t)-1;
}

} // namespace protocol
