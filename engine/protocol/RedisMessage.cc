#include "workflow/RedisMessage.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <new>

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

static_assert(REDIS_REPLY_TYPE_STRING == REDIS_REPLY_STRING &&
                  REDIS_REPLY_TYPE_ARRAY == REDIS_REPLY_ARRAY &&
                  REDIS_REPLY_TYPE_INTEGER == REDIS_REPLY_INTEGER &&
                  REDIS_REPLY_TYPE_NIL == REDIS_REPLY_NIL &&
                  REDIS_REPLY_TYPE_STATUS == REDIS_REPLY_STATUS &&
                  REDIS_REPLY_TYPE_ERROR == REDIS_REPLY_ERROR,
              "reply types are hiredis's");

namespace protocol
{

// RedisValue

RedisValue::RedisValue(RedisValue&& other) noexcept :
    type_(other.type_),
    int_(other.int_),
    str_(std::move(other.str_)),
    arr_(std::move(other.arr_))
{
    other.set_nil();
}

RedisValue& RedisValue::operator=(RedisValue&& other) noexcept
{
    if (this != &other) {
        type_ = other.type_;
        int_ = other.int_;
        str_ = std::move(other.str_);
        arr_ = std::move(other.arr_);
        other.set_nil();
    }
    return *this;
}

void RedisValue::set_nil()
{
    type_ = REDIS_REPLY_TYPE_NIL;
    int_ = 0;
    str_.clear();
    arr_.clear();
}

void RedisValue::set_int(int64_t value)
{
    set_nil();
    type_ = REDIS_REPLY_TYPE_INTEGER;
    int_ = value;
}

void RedisValue::set_string(const std::string& value)
{
    set_string(value.data(), value.size());
}

void RedisValue::set_string(const char *data, size_t size)
{
    set_nil();
    type_ = REDIS_REPLY_TYPE_STRING;
    str_.assign(data, size);
}

void RedisValue::set_status(const std::string& value)
{
    set_nil();
    type_ = REDIS_REPLY_TYPE_STATUS;
    str_ = value;
}

void RedisValue::set_error(const std::string& value)
{
    set_nil();
    type_ = REDIS_REPLY_TYPE_ERROR;
    str_ = value;
}

void RedisValue::set_array(size_t size)
{
    set_nil();
    type_ = REDIS_REPLY_TYPE_ARRAY;
    arr_.resize(size);
}

RedisValue& RedisValue::arr_append()
{
    if (type_ != REDIS_REPLY_TYPE_ARRAY)
        set_array(0);
    arr_.emplace_back();
    return arr_.back();
}

namespace
{

void quote(const std::string& s, std::string& out)
{
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
}

// Status and error texts are one line on the wire.
std::string one_line(const std::string& s)
{
    std::string out(s);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

} // namespace

std::string RedisValue::debug_string() const
{
    std::string out;
    switch (type_) {
    case REDIS_REPLY_TYPE_STRING: quote(str_, out); break;
    case REDIS_REPLY_TYPE_STATUS: out = str_; break;
    case REDIS_REPLY_TYPE_ERROR: out = "(error) " + str_; break;
    case REDIS_REPLY_TYPE_INTEGER: out = "(integer) " + std::to_string(int_); break;
    case REDIS_REPLY_TYPE_ARRAY:
        out = "[";
        for (size_t i = 0; i < arr_.size(); i++) {
            if (i)
                out += ", ";
            out += arr_[i].debug_string();
        }
        out += "]";
        break;
    default: out = "(nil)"; break;
    }
    return out;
}

std::string RedisValue::encode() const
{
    std::string out;
    encode_to(out);
    return out;
}

void RedisValue::encode_to(std::string& out) const
{
    switch (type_) {
    case REDIS_REPLY_TYPE_STRING:
        out += '$';
        out += std::to_string(str_.size());
        out += "\r\n";
        out += str_;
        out += "\r\n";
        break;
    case REDIS_REPLY_TYPE_STATUS: out += '+' + one_line(str_) + "\r\n"; break;
    case REDIS_REPLY_TYPE_ERROR: out += '-' + one_line(str_) + "\r\n"; break;
    case REDIS_REPLY_TYPE_INTEGER: out += ':' + std::to_string(int_) + "\r\n"; break;
    case REDIS_REPLY_TYPE_ARRAY:
        out += '*' + std::to_string(arr_.size()) + "\r\n";
        for (const RedisValue& v : arr_)
            v.encode_to(out);
        break;
    default: out += "$-1\r\n"; break;
    }
}

// RedisMessage

namespace
{

// hiredis's reader builds the reply through these: straight into a tree of
// RedisValue, without an intermediate redisReply. The root is allocated
// here and handed out by redisReaderGetReply (freed by free_value on a
// failed parse); every other value lives inside its parent's array, where
// it is appended in order (elements arrive first to last, and a parent's
// array never grows while one of its children is being filled, so the
// pointers the reader keeps stay valid). An array's claimed size is only
// reserved up to MaxReserve: the size limit, not the claim, bounds memory.
constexpr size_t MaxReserve = 1024;

RedisValue *new_value(const redisReadTask *task)
{
    if (!task->parent)
        return new (std::nothrow) RedisValue;
    RedisValue *parent = static_cast<RedisValue *>(task->parent->obj);
    return &parent->arr_append();
}

void *create_string(const redisReadTask *task, char *str, size_t len)
{
    RedisValue *v = new_value(task);
    if (!v)
        return nullptr;
    if (task->type == REDIS_REPLY_ERROR)
        v->set_error(std::string(str, len));
    else if (task->type == REDIS_REPLY_STATUS)
        v->set_status(std::string(str, len));
    else
        v->set_string(str, len);
    return v;
}

void *create_array(const redisReadTask *task, int elements)
{
    RedisValue *v = new_value(task);
    if (!v)
        return nullptr;
    v->set_array(0);
    v->reserve(size_t(std::max(elements, 0)) < MaxReserve ? size_t(std::max(elements, 0))
                                                          : MaxReserve);
    return v;
}

void *create_integer(const redisReadTask *task, long long value)
{
    RedisValue *v = new_value(task);
    if (v)
        v->set_int(value);
    return v;
}

void *create_nil(const redisReadTask *task)
{
    return new_value(task);
}

void free_value(void *obj)
{
    delete static_cast<RedisValue *>(obj);
}

redisReplyObjectFunctions value_functions = {create_string, create_array, create_integer,
                                             create_nil, free_value};

} // namespace

struct RedisMessage::Reader
{
    redisReader *reader;

    Reader() : reader(redisReaderCreateWithFunctions(&value_functions)) {}
    ~Reader()
    {
        if (reader)
            redisReaderFree(reader);
    }
};

RedisMessage::RedisMessage() = default;
RedisMessage::~RedisMessage() = default;

RedisMessage::RedisMessage(RedisMessage&& other) noexcept :
    ProtocolMessage(std::move(other)),
    reader_(std::move(other.reader_)),
    received_(other.received_),
    parsed_(other.parsed_)
{
    other.received_ = 0;
    other.parsed_ = false;
}

RedisMessage& RedisMessage::operator=(RedisMessage&& other) noexcept
{
    if (this != &other) {
        ProtocolMessage::operator=(std::move(other));
        reader_ = std::move(other.reader_);
        received_ = other.received_;
        parsed_ = other.parsed_;
        other.received_ = 0;
        other.parsed_ = false;
    }
    return *this;
}

void RedisMessage::reset_parser()
{
    reader_.reset();
    received_ = 0;
    parsed_ = false;
}

int RedisMessage::append(const void *buf, size_t *size)
{
    if (parsed_) {
        *size = 0;
        return 1;
    }
    if (!reader_) {
        reader_.reset(new (std::nothrow) Reader);
        if (!reader_ || !reader_->reader) {
            reader_.reset();
            errno = ENOMEM;
            return -1;
        }
    }
    redisReader *r = reader_->reader;
    size_t offered = *size;
    // Past the limit nothing more is fed: the bytes a value may still take
    // decide.
    size_t room =
        size_limit_ == (size_t)-1 ? offered : size_limit_ - std::min(size_limit_, received_);
    size_t feed = std::min(offered, room);
    if (feed > 0 && redisReaderFeed(r, static_cast<const char *>(buf), feed) != REDIS_OK) {
        errno = ENOMEM;
        return -1;
    }
    void *reply = nullptr;
    if (redisReaderGetReply(r, &reply) != REDIS_OK) {
        errno = r->err == REDIS_ERR_OOM ? ENOMEM : EBADMSG;
        return -1;
    }
    if (!reply) {
        received_ += feed;
        *size = feed;
        if (feed < offered) {
            errno = EMSGSIZE;
            return -1;
        }
        return 0;
    }
    // The value ended inside this feed: whatever the reader still holds
    // came after it.
    size_t unread = r->len - r->pos;
    *size = feed - unread;
    received_ += *size;
    std::unique_ptr<RedisValue> value(static_cast<RedisValue *>(reply));
    reader_.reset();
    parsed_ = true;
    on_value(std::move(*value));
    return 1;
}

// RedisRequest

void RedisRequest::FreeCommand::operator()(char *cmd) const
{
    redisFreeCommand(cmd);
}

void RedisRequest::set_request(const std::string& command, const std::vector<std::string>& params)
{
    argv_.clear();
    argv_.reserve(params.size() + 1);
    argv_.push_back(command);
    argv_.insert(argv_.end(), params.begin(), params.end());
    encoded_.reset();
    encoded_size_ = 0;
}

bool RedisRequest::get_command(std::string& command) const
{
    if (argv_.empty())
        return false;
    command = argv_[0];
    return true;
}

bool RedisRequest::get_params(std::vector<std::string>& params) const
{
    if (argv_.empty())
        return false;
    params.assign(argv_.begin() + 1, argv_.end());
    return true;
}

int RedisRequest::encode(struct iovec vectors[], int max)
{
    if (argv_.empty()) {
        errno = EBADMSG;
        return -1;
    }
    if (max < 1) {
        errno = EOVERFLOW;
        return -1;
    }
    if (!encoded_) {
        std::vector<const char *> args(argv_.size());
        std::vector<size_t> lens(argv_.size());
        for (size_t i = 0; i < argv_.size(); i++) {
            args[i] = argv_[i].data();
            lens[i] = argv_[i].size();
        }
        char *cmd = nullptr;
        int n = redisFormatCommandArgv(&cmd, int(args.size()), args.data(), lens.data());
        if (n < 0 || !cmd) {
            errno = ENOMEM;
            return -1;
        }
        encoded_.reset(cmd);
        encoded_size_ = size_t(n);
    }
    vectors[0].iov_base = encoded_.get();
    vectors[0].iov_len = encoded_size_;
    return 1;
}

void RedisRequest::on_value(RedisValue&& value)
{
    argv_.clear();
    encoded_.reset();
    encoded_size_ = 0;
    if (!value.is_array())
        return;
    for (size_t i = 0; i < value.arr_size(); i++) {
        const RedisValue& v = value[i];
        if (v.get_type() != REDIS_REPLY_TYPE_STRING) {
            argv_.clear();
            return;
        }
        argv_.push_back(*v.string_view());
    }
}

// RedisResponse

int RedisResponse::encode(struct iovec vectors[], int max)
{
    if (max < 1) {
        errno = EOVERFLOW;
        return -1;
    }
    encoded_ = value_.encode();
    vectors[0].iov_base = const_cast<char *>(encoded_.data());
    vectors[0].iov_len = encoded_.size();
    return 1;
}

} // namespace protocol
