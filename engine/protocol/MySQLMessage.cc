#include "workflow/MySQLMessage.h"

#include <errno.h>
#include <string.h>

namespace protocol
{

namespace
{

// A packet's payload is at most this long; a longer command goes out as
// full packets followed by a shorter one (possibly empty).
constexpr size_t MaxPayload = 0xffffff;
constexpr unsigned char ComQuery = 0x03;

void put_header(std::string& out, size_t len, unsigned char seq)
{
    out.push_back(char(len & 0xff));
    out.push_back(char((len >> 8) & 0xff));
    out.push_back(char((len >> 16) & 0xff));
    out.push_back(char(seq));
}

} // namespace

void MySQLRequest::set_query(const char *query)
{
    set_query(query, query ? strlen(query) : 0);
}

void MySQLRequest::set_query(const char *query, size_t length)
{
    query_.assign(query ? query : "", query ? length : 0);
    query_set_ = true;
}

int MySQLRequest::encode(struct iovec vectors[], int max)
{
    if (max < 1) {
        errno = EOVERFLOW;
        return -1;
    }
    // The command byte and the text form one payload.
    size_t total = query_.size() + 1;
    packets_.clear();
    packets_.reserve(total + 4 * (total / MaxPayload + 1));
    size_t pos = 0; // into the payload
    unsigned char seq = 0;
    for (;;) {
        size_t len = total - pos < MaxPayload ? total - pos : MaxPayload;
        put_header(packets_, len, seq++);
        for (size_t i = pos; i < pos + len; i++)
            packets_.push_back(i == 0 ? char(ComQuery) : query_[i - 1]);
        pos += len;
        if (len < MaxPayload)
            break;
    }
    vectors[0].iov_base = const_cast<char *>(packets_.data());
    vectors[0].iov_len = packets_.size();
    return 1;
}

int MySQLRequest::append(const void *buf, size_t *size)
{
    size_t limit = size_limit_;
    if (received_.size() + *size > limit) {
        errno = EMSGSIZE;
        return -1;
    }
    received_.append(static_cast<const char *>(buf), *size);

    // Complete once a packet shorter than MaxPayload has arrived.
    std::string payload;
    size_t pos = 0;
    unsigned char seq = 0;
    for (;;) {
        if (received_.size() - pos < 4)
            return 0;
        const unsigned char *h = reinterpret_cast<const unsigned char *>(received_.data() + pos);
        size_t len = size_t(h[0]) | size_t(h[1]) << 8 | size_t(h[2]) << 16;
        if (h[3] != seq++) {
            errno = EBADMSG;
            return -1;
        }
        if (received_.size() - pos - 4 < len)
            return 0;
        payload.append(received_, pos + 4, len);
        pos += 4 + len;
        if (len < MaxPayload)
            break;
    }
    if (payload.empty() || (unsigned char)payload[0] != ComQuery) {
        errno = EBADMSG;
        return -1;
    }
    // Bytes past the command belong to the next message.
    *size -= received_.size() - pos;
    set_query(payload.data() + 1, payload.size() - 1);
    received_.clear();
    return 1;
}

int MySQLResponse::get_packet_type() const
{
    if (error_code_ != 0)
        return MYSQL_PACKET_ERROR;
    if (sets_.empty())
        return MYSQL_PACKET_OTHER;
    return sets_.back().has_rows ? MYSQL_PACKET_EOF : MYSQL_PACKET_OK;
}

std::string MySQLResponse::get_sql_state() const
{
    if (error_code_ == 0)
        return std::string();
    return sql_state_.empty() ? std::string("HY000") : sql_state_;
}

unsigned long long MySQLResponse::get_affected_rows() const
{
    unsigned long long sum = 0;
    for (const MySQLResultSet& set : sets_) {
        if (!set.has_rows)
            sum += set.affected_rows;
    }
    return sum;
}

unsigned long long MySQLResponse::get_last_insert_id() const
{
    unsigned long long id = 0;
    for (const MySQLResultSet& set : sets_) {
        if (!set.has_rows && set.insert_id != 0)
            id = set.insert_id;
    }
    return id;
}

int MySQLResponse::get_warnings() const
{
    int sum = 0;
    for (const MySQLResultSet& set : sets_) {
        if (!set.has_rows)
            sum += set.warnings;
    }
    return sum;
}

std::string MySQLResponse::get_info() const
{
    std::string info;
    bool first = true;
    for (const MySQLResultSet& set : sets_) {
        if (set.has_rows)
            continue;
        if (!first)
            info.push_back(' ');
        info += set.info;
        first = false;
    }
    return info;
}

int MySQLResponse::encode(struct iovec *, int)
{
    errno = EBADMSG;
    return -1;
}

int MySQLResponse::append(const void *, size_t *)
{
    errno = EBADMSG;
    return -1;
}

void MySQLResponse::clear()
{
    sets_.clear();
    error_code_ = 0;
    error_msg_.clear();
    sql_state_.clear();
}

} // namespace protocol
