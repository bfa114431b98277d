#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "workflow/MySQLResultSet.h"
#include "workflow/mysql_types.h"

namespace protocol
{

class MySQLResponse;

// One value of a row: the text the server sent for it (the text protocol
// sends every value as text) and its column's type. An SQL NULL has type
// MYSQL_TYPE_NULL. Points into the response's data: valid while the
// response lives and is not changed.
class MySQLCell
{
public:
    MySQLCell() = default;
    MySQLCell(const void *data, size_t len, int data_type, int flags) :
        data_(data),
        len_(len),
        data_type_(data_type),
        flags_(flags)
    {
    }

    int get_data_type() const { return data_type_; }
    // The column's MYSQL_*_FLAG bits.
    int get_flags() const { return flags_; }

    bool is_null() const { return data_type_ == MYSQL_TYPE_NULL; }
    // TINY, SHORT, INT24, LONG.
    bool is_int() const;
    // DECIMAL, NEWDECIMAL, STRING, VARCHAR, VAR_STRING, JSON (not the BLOB
    // types, in which TEXT columns arrive).
    bool is_string() const;
    bool is_float() const { return data_type_ == MYSQL_TYPE_FLOAT; }
    bool is_double() const { return data_type_ == MYSQL_TYPE_DOUBLE; }
    // LONGLONG.
    bool is_ulonglong() const { return data_type_ == MYSQL_TYPE_LONGLONG; }
    bool is_date() const { return data_type_ == MYSQL_TYPE_DATE; }
    bool is_time() const { return data_type_ == MYSQL_TYPE_TIME; }
    // DATETIME, TIMESTAMP.
    bool is_datetime() const;
    // The column is an integer type declared UNSIGNED.
    bool is_unsigned() const { return (flags_ & MYSQL_UNSIGNED_FLAG) != 0; }

    // Conversions of the text, each with its fallback for a cell of another
    // type: as_int atoi (int types; else 0); as_longlong strtoll (int types
    // and LONGLONG; else 0); as_ulonglong strtoull base 10, so "-5" wraps
    // (LONGLONG; else all bits set); as_float strtof and as_double strtod
    // (else NaN); as_string the text (string, date, time and datetime
    // types; else ""); as_date, as_time, as_datetime the text of their
    // types (else ""); as_binary_string the text of any non-NULL cell.
    int as_int() const;
    long long as_longlong() const;
    unsigned long long as_ulonglong() const;
    float as_float() const;
    double as_double() const;
    std::string as_string() const;
    std::string as_date() const;
    std::string as_time() const;
    std::string as_datetime() const;
    std::string as_binary_string() const;

    // The raw text without a copy: *data, *len, *data_type. 0.
    int get_cell_nocopy(const void **data, size_t *len, int *data_type) const;

private:
    std::string text() const { return std::string(static_cast<const char *>(data_), len_); }

    const void *data_ = nullptr;
    size_t len_ = 0;
    int data_type_ = MYSQL_TYPE_NULL;
    int flags_ = 0;
};

// Walks the result sets of a response, one statement's set after another,
// and the rows of each. A SELECT's set is in status GET_RESULT (also one
// without rows), any other statement's in OK. The cursor reads the
// response's copy of the data, so the response must outlive it (and the
// cells and fields it hands out). One thread at a time.
//
// Status: NOT_INIT when the response has no set at all (the first
// statement failed, the task failed); GET_RESULT or OK on a set; END once
// the last row of a GET_RESULT set has been fetched (at once for a set
// without rows, whose fetch_row returns false), or after next_result_set
// found no further set.
class MySQLResultCursor
{
public:
    MySQLResultCursor();
    explicit MySQLResultCursor(const MySQLResponse *resp);
    // Starts over on resp's first set.
    void reset(const MySQLResponse *resp);

    int get_cursor_status() const { return status_; }

    // To the next set: false in NOT_INIT or ERROR, or when no set follows
    // (status END).
    bool next_result_set();
    // Back to the first set, its first row.
    void first_result_set();
    // Back to the current set's first row.
    void rewind();

    // A GET_RESULT set (status GET_RESULT or END after its rows), else 0 or
    // null.
    int get_field_count() const;
    int get_rows_count() const;
    const MySQLField *const *fetch_fields() const;
    const MySQLField *fetch_field(int i) const;

    // The next row, one cell per field; true while in GET_RESULT and a row
    // was left.
    bool fetch_row(std::vector<MySQLCell>& row_arr);
    // Every row left, appended.
    bool fetch_all(std::vector<std::vector<MySQLCell>>& rows);

    // An OK set, else 0 or "".
    unsigned long long get_affected_rows() const;
    unsigned long long get_insert_id() const;
    int get_warnings() const;
    std::string get_info() const;
    // The server's status bits after the current set's statement.
    int get_server_status() const;

private:
    void enter(size_t index);
    const MySQLResultSet *current() const;

    const MySQLResponse *resp_ = nullptr;
    size_t set_ = 0;
    size_t row_ = 0;
    int status_ = MYSQL_STATUS_NOT_INIT;
};

} // namespace protocol
