#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// The result sets a MySQL response holds, declared apart from
// mysql_types.h, so that the code that copies them out of libmariadb (which
// includes <mysql.h>, whose names clash with it) fills them in place.
namespace protocol
{

// One column of a result set, as the server described it. Lives in the
// response it came with.
class MySQLField
{
public:
    // The column's name (its alias), table (alias), database; "" when the
    // column is of type MYSQL_TYPE_NULL (as in "SELECT NULL"), like the
    // other string getters, whose int siblings then give 0.
    std::string get_name() const;
    std::string get_org_name() const;
    std::string get_table() const;
    std::string get_org_table() const;
    std::string get_db() const;
    std::string get_catalog() const;
    // A MYSQL_TYPE_* code.
    int get_data_type() const { return data_type_; }
    // MYSQL_*_FLAG bits (MYSQL_UNSIGNED_FLAG ...).
    int get_flags() const;
    int get_charsetnr() const;
    unsigned long get_length() const;
    int get_decimals() const;

    MySQLField() = default;
    MySQLField(std::string name, std::string org_name, std::string table, std::string org_table,
               std::string db, std::string catalog, int data_type, int flags, int charsetnr,
               unsigned long length, int decimals);

private:
    bool is_null_type() const;

    std::string name_;
    std::string org_name_;
    std::string table_;
    std::string org_table_;
    std::string db_;
    std::string catalog_;
    int data_type_ = 6; // MYSQL_TYPE_NULL (mysql_types.h)
    int flags_ = 0;
    int charsetnr_ = 0;
    unsigned long length_ = 0;
    int decimals_ = 0;
};

// The result sets of one statement each, as copied out of the client
// library. Plain data, read through MySQLResultCursor.
struct MySQLResultSet
{
    bool has_rows = false; // a SELECT's set (GET_RESULT), else an OK set
    std::vector<MySQLField> fields;
    std::vector<const MySQLField *> field_ptrs; // into fields
    size_t rows = 0;
    // The cells row after row: cell i's text is text[ends[i-1], ends[i])
    // (from 0 for the first); nulls[i] marks an SQL NULL.
    std::string text;
    std::vector<size_t> ends;
    std::vector<unsigned char> nulls;
    unsigned long long affected_rows = 0;
    unsigned long long insert_id = 0;
    int warnings = 0;
    int server_status = 0;
    std::string info;
};

} // namespace protocol
