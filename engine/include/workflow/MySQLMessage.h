#pragma once

#include <stddef.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "workflow/MySQLResult.h"
#include "workflow/ProtocolMessage.h"
#include "workflow/mysql_types.h"

namespace client_detail
{
class MySQLClientTask;
}

namespace protocol
{

// The SQL text of a MySQL client task: sent as one COM_QUERY, so it may
// hold several statements separated by ';'.
//
// As a message, encode() gives the COM_QUERY packets (payloads over
// 16 MiB - 1 split as the protocol splits them) and append() reads them
// back; the client task itself hands the text to libmariadb.
class MySQLRequest : public ProtocolMessage
{
public:
    MySQLRequest() = default;
    MySQLRequest(MySQLRequest&&) = default;
    MySQLRequest& operator=(MySQLRequest&&) = default;

    void set_query(const std::string& query) { set_query(query.data(), query.size()); }
    void set_query(const char *query);
    void set_query(const char *query, size_t length);
    // The text as set, without a copy; valid until the next set_query.
    const std::string& get_query() const { return query_; }
    // No set_query yet (an empty text counts as set).
    bool query_is_unset() const { return !query_set_; }

    int encode(struct iovec vectors[], int max) override;
    int append(const void *buf, size_t *size) override;

private:
    std::string query_;
    bool query_set_ = false;
    std::string packets_;  // encode's output
    std::string received_; // append's input so far
};

// What the server answered to a MySQL client task's query: every result
// set in statement order, and the server's error when a statement failed
// (later statements did not run) or the login was refused.
//
// Not carried by engine connections: the client library reads the wire,
// and the task copies what it received into this object, so encode() and
// append() refuse with EBADMSG.
class MySQLResponse : public ProtocolMessage
{
public:
    MySQLResponse() = default;
    MySQLResponse(MySQLResponse&&) = default;
    MySQLResponse& operator=(MySQLResponse&&) = default;

    // The type of the last packet: EOF after a final SELECT, OK after a
    // final other statement, ERROR when the server refused something;
    // OTHER for a task that received no answer.
    int get_packet_type() const;
    bool is_ok_packet() const { return get_packet_type() == MYSQL_PACKET_OK; }
    bool is_error_packet() const { return get_packet_type() == MYSQL_PACKET_ERROR; }

    // With an error packet: the server's error number, message and SQL
    // state ("HY000" when it sent none); else 0, "", "".
    int get_error_code() const { return error_code_; }
    std::string get_error_msg() const { return error_code_ ? error_msg_ : std::string(); }
    std::string get_sql_state() const;

    // Over the OK sets: affected rows and warnings summed, the last
    // non-zero insert id, the info texts joined by single blanks.
    unsigned long long get_affected_rows() const;
    unsigned long long get_last_insert_id() const;
    int get_warnings() const;
    std::string get_info() const;

    size_t result_set_count() const { return sets_.size(); }
    const MySQLResultSet& result_set(size_t i) const { return sets_[i]; }

    int encode(struct iovec vectors[], int max) override;
    int append(const void *buf, size_t *size) override;

private:
    friend class client_detail::MySQLClientTask;

    void clear();

    std::vector<MySQLResultSet> sets_;
    int error_code_ = 0;
    std::string error_msg_;
    std::string sql_state_;
};

} // namespace protocol
