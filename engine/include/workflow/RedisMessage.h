#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "workflow/ProtocolMessage.h"

// Redis messages (RESP2) of the Redis client task (WFRedisTask.h).

// Reply types, numbered as hiredis's REDIS_REPLY_* constants.
enum
{
    REDIS_REPLY_TYPE_STRING = 1,  // bulk string
    REDIS_REPLY_TYPE_ARRAY = 2,   // array of values
    REDIS_REPLY_TYPE_INTEGER = 3, // signed 64-bit integer
    REDIS_REPLY_TYPE_NIL = 4,     // null bulk string or null array
    REDIS_REPLY_TYPE_STATUS = 5,  // simple string ("+OK")
    REDIS_REPLY_TYPE_ERROR = 6,   // error ("-ERR ...")
};

namespace protocol
{

// One Redis value: a reply, or an element of an array reply. A plain value
// type: copies are deep, moves leave the source nil. Strings are byte
// strings (NUL bytes included).
class RedisValue
{
public:
    RedisValue() = default;
    RedisValue(const RedisValue& other) = default;
    RedisValue(RedisValue&& other) noexcept;
    RedisValue& operator=(const RedisValue& other) = default;
    RedisValue& operator=(RedisValue&& other) noexcept;
    ~RedisValue() = default;

    int get_type() const { return type_; }

    bool is_nil() const { return type_ == REDIS_REPLY_TYPE_NIL; }
    bool is_int() const { return type_ == REDIS_REPLY_TYPE_INTEGER; }
    bool is_array() const { return type_ == REDIS_REPLY_TYPE_ARRAY; }
    bool is_error() const { return type_ == REDIS_REPLY_TYPE_ERROR; }
    // Bulk strings and status replies alike ("+OK" is a string).
    bool is_string() const
    {
        return type_ == REDIS_REPLY_TYPE_STRING || type_ == REDIS_REPLY_TYPE_STATUS;
    }
    // The status reply "OK".
    bool is_ok() const { return type_ == REDIS_REPLY_TYPE_STATUS && str_ == "OK"; }

    // The text of a string, status or error reply; "" for other types.
    std::string string_value() const { return has_text() ? str_ : std::string(); }
    // Without a copy; null for other types.
    const std::string *string_view() const { return has_text() ? &str_ : nullptr; }
    // The integer of an integer reply; 0 for other types.
    int64_t int_value() const { return type_ == REDIS_REPLY_TYPE_INTEGER ? int_ : 0; }

    // Elements of an array reply; 0 for other types.
    size_t arr_size() const { return type_ == REDIS_REPLY_TYPE_ARRAY ? arr_.size() : 0; }
    // Element pos (< arr_size()) of an array reply.
    const RedisValue& arr_at(size_t pos) const { return arr_[pos]; }
    RedisValue& arr_at(size_t pos) { return arr_[pos]; }
    const RedisValue& operator[](size_t pos) const { return arr_[pos]; }
    RedisValue& operator[](size_t pos) { return arr_[pos]; }

    void set_nil();
    void set_int(int64_t value);
    void set_string(const std::string& value);
    void set_string(const char *data, size_t size);
    void set_status(const std::string& value);
    void set_error(const std::string& value);
    // An array of size nil elements (a previous array's elements dropped).
    void set_array(size_t size);
    // Appends an element to an array (a value of another type becomes an
    // empty array first) and returns it.
    RedisValue& arr_append();
    // Room for size elements of an array, without adding any.
    void reserve(size_t size) { arr_.reserve(size); }

    // A readable one-line form for diagnostics: strings quoted with
    // non-printable bytes as \xHH, arrays in brackets, "(nil)",
    // "(error) ...", "(integer) N".
    std::string debug_string() const;

    // The RESP2 encoding of the value (what a server would send).
    std::string encode() const;

private:
    bool has_text() const
    {
        return type_ == REDIS_REPLY_TYPE_STRING || type_ == REDIS_REPLY_TYPE_STATUS ||
               type_ == REDIS_REPLY_TYPE_ERROR;
    }
    void encode_to(std::string& out) const;

    int type_ = REDIS_REPLY_TYPE_NIL;
    int64_t int_ = 0;
    std::string str_;
    std::vector<RedisValue> arr_;
};

// What both directions share: a message that is one RESP2 value, parsed with
// the hiredis reader (up to 8 arrays inside one another). The size limit counts
// every byte received for the message.
class RedisMessage : public ProtocolMessage
{
public:
    RedisMessage();
    RedisMessage(RedisMessage&& other) noexcept;
    RedisMessage& operator=(RedisMessage&& other) noexcept;
    ~RedisMessage() override;

    // Consumes bytes until one whole value has arrived (1); bytes after it
    // are left (*size counts only those taken). -1 with EBADMSG on a
    // protocol error, EMSGSIZE past the size limit.
    int append(const void *buf, size_t *size) override;

    // Whether a whole value has been parsed.
    bool parsed() const { return parsed_; }

protected:
    // Takes the parsed value; called once, when append completes.
    virtual void on_value(RedisValue&& value) = 0;
    // Forgets what a previous parse left.
    void reset_parser();

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
    size_t received_ = 0;
    bool parsed_ = false;
};

// A command: one array of bulk strings, the command name first. Sent as
// hiredis's redisFormatCommandArgv lays it out.
class RedisRequest : public RedisMessage
{
public:
    RedisRequest() = default;
    RedisRequest(RedisRequest&& other) noexcept = default;
    RedisRequest& operator=(RedisRequest&& other) noexcept = default;

    // Replaces the command; binary-safe (any bytes in any argument).
    void set_request(const std::string& command, const std::vector<std::string>& params);

    // The command and its parameters as set (or as received); false when
    // the request holds no command.
    bool get_command(std::string& command) const;
    bool get_params(std::vector<std::string>& params) const;

    // The command name as set, null when there is none.
    const std::string *command() const { return argv_.empty() ? nullptr : &argv_[0]; }
    // Every argument, the command name first.
    const std::vector<std::string>& argv() const { return argv_; }

    // EBADMSG when there is no command.
    int encode(struct iovec vectors[], int max) override;

protected:
    // A received request must be a non-empty array of bulk strings.
    void on_value(RedisValue&& value) override;

private:
    struct FreeCommand
    {
        void operator()(char *cmd) const;
    };
    std::vector<std::string> argv_;
    std::unique_ptr<char, FreeCommand> encoded_;
    size_t encoded_size_ = 0;
};

// A reply: one value of any type.
class RedisResponse : public RedisMessage
{
public:
    RedisResponse() = default;
    RedisResponse(RedisResponse&& other) noexcept = default;
    RedisResponse& operator=(RedisResponse&& other) noexcept = default;

    // A copy of the reply; nil when none was parsed (a failed task).
    void get_result(RedisValue& value) const { value = value_; }
    // Replaces the reply (what encode sends).
    void set_result(const RedisValue& value) { value_ = value; }
    // The reply in place.
    RedisValue *result_ptr() { return &value_; }
    const RedisValue *result_ptr() const { return &value_; }

    int encode(struct iovec vectors[], int max) override;

protected:
    void on_value(RedisValue&& value) override { value_ = std::move(value); }

private:
    RedisValue value_;
    std::string encoded_;
};

} // namespace protocol
