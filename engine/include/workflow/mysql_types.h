#pragma once

// Constants of the MySQL client: packet types, result cursor states and
// column type codes, with the codes' names.
//
// The type codes are those of the MySQL wire protocol. <mysql.h> declares
// the same MYSQL_TYPE_* names (and MYSQL_STATUS_* with other values) in
// its own enums: a file includes either this header or <mysql.h>, never
// both.

// What the last packet of a response was (MySQLResponse::get_packet_type).
enum
{
    MYSQL_PACKET_OTHER = 0,
    MYSQL_PACKET_OK = 1,
    MYSQL_PACKET_NULL = 2,
    MYSQL_PACKET_EOF = 3,
    MYSQL_PACKET_ERROR = 4,
    MYSQL_PACKET_GET_RESULT = 5,
    MYSQL_PACKET_LOCAL_INLINE = 6,
};

// Where a MySQLResultCursor stands (get_cursor_status).
enum
{
    MYSQL_STATUS_NOT_INIT = 0,
    MYSQL_STATUS_OK = 1,
    MYSQL_STATUS_GET_RESULT = 2,
    MYSQL_STATUS_ERROR = 3,
    MYSQL_STATUS_END = 4,
};

// Column type codes (MySQLField::get_data_type, MySQLCell::get_data_type).
enum
{
    MYSQL_TYPE_DECIMAL = 0,
    MYSQL_TYPE_TINY = 1,
    MYSQL_TYPE_SHORT = 2,
    MYSQL_TYPE_LONG = 3,
    MYSQL_TYPE_FLOAT = 4,
    MYSQL_TYPE_DOUBLE = 5,
    MYSQL_TYPE_NULL = 6,
    MYSQL_TYPE_TIMESTAMP = 7,
    MYSQL_TYPE_LONGLONG = 8,
    MYSQL_TYPE_INT24 = 9,
    MYSQL_TYPE_DATE = 10,
    MYSQL_TYPE_TIME = 11,
    MYSQL_TYPE_DATETIME = 12,
    MYSQL_TYPE_YEAR = 13,
    MYSQL_TYPE_NEWDATE = 14,
    MYSQL_TYPE_VARCHAR = 15,
    MYSQL_TYPE_BIT = 16,
    MYSQL_TYPE_TIMESTAMP2 = 17,
    MYSQL_TYPE_DATETIME2 = 18,
    MYSQL_TYPE_TIME2 = 19,
    MYSQL_TYPE_TYPED_ARRAY = 244,
    MYSQL_TYPE_JSON = 245,
    MYSQL_TYPE_NEWDECIMAL = 246,
    MYSQL_TYPE_ENUM = 247,
    MYSQL_TYPE_SET = 248,
    MYSQL_TYPE_TINY_BLOB = 249,
    MYSQL_TYPE_MEDIUM_BLOB = 250,
    MYSQL_TYPE_LONG_BLOB = 251,
    MYSQL_TYPE_BLOB = 252,
    MYSQL_TYPE_VAR_STRING = 253,
    MYSQL_TYPE_STRING = 254,
    MYSQL_TYPE_GEOMETRY = 255,
};

// Column flags (MySQLField::get_flags) that the cells consult.
enum
{
    MYSQL_NOT_NULL_FLAG = 1,
    MYSQL_PRI_KEY_FLAG = 2,
    MYSQL_UNSIGNED_FLAG = 32,
    MYSQL_BINARY_FLAG = 128,
};

// The name of a type code without its prefix ("LONGLONG", "VAR_STRING",
// "TINY_BLOB" ...). VARCHAR, the server-internal TIMESTAMP2, DATETIME2,
// TIME2, TYPED_ARRAY and unknown codes give "?-unknown-?".
static inline const char *datatype2str(int data_type)
{
    switch (data_type) {
    case MYSQL_TYPE_DECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY: return "TINY";
    case MYSQL_TYPE_SHORT: return "SHORT";
    case MYSQL_TYPE_LONG: return "LONG";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_LONGLONG: return "LONGLONG";
    case MYSQL_TYPE_INT24: return "INT24";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_NEWDATE: return "NEWDATE";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_NEWDECIMAL: return "NEWDECIMAL";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB: return "TINY_BLOB";
    case MYSQL_TYPE_MEDIUM_BLOB: return "MEDIUM_BLOB";
    case MYSQL_TYPE_LONG_BLOB: return "LONG_BLOB";
    case MYSQL_TYPE_BLOB: return "BLOB";
    case MYSQL_TYPE_VAR_STRING: return "VAR_STRING";
    case MYSQL_TYPE_STRING: return "STRING";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    default: return "?-unknown-?";
    }
}
