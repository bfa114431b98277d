#pragma once

#include <string>
#include <vector>

namespace protocol
{
class MySQLCell;
class MySQLResultCursor;
}  // namespace protocol

namespace morvel
{

// Conversions of the engine's MySQL cells and cursors, for the MySQL
// bridge (HttpResp::MySQL) and for handlers that walk a cursor themselves.
class MySQLUtil
{
public:
    // The text of a cell: "" for NULL; integers (TINY, SHORT, INT24, LONG,
    // LONGLONG) in decimal, read at 64 bits, signed unless the column is
    // UNSIGNED; FLOAT and DOUBLE printed with "%f"; DECIMAL, NEWDECIMAL,
    // VARCHAR, VAR_STRING, STRING, JSON, DATE, TIME, DATETIME, TIMESTAMP
    // as received; "" for every other type.
    static std::string to_string(const protocol::MySQLCell& cell);

    // The value of a numeric cell as a double: integers read as to_string
    // reads them (beyond 2^53 they lose precision), FLOAT with strtof,
    // DOUBLE with strtod. False, *number untouched, for other types.
    static bool to_number(const protocol::MySQLCell& cell, double* number);

    // Names, and datatype2str of the type codes, of the fields of the
    // cursor's current result set in field order; empty when the cursor is
    // on no result set with fields.
    static std::vector<std::string> fields(const protocol::MySQLResultCursor& cursor);
    static std::vector<std::string> data_type(const protocol::MySQLResultCursor& cursor);
};

}  // namespace morvel
