#include "util/MysqlUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "workflow/MySQLResult.h"

namespace morvel
{

namespace
{

bool is_integer(int type)
{
    switch (type)
    {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
        return true;
    default:
        return false;
    }
}

std::string text_of(const protocol::MySQLCell& cell)
{
    const void* data;
    size_t len;
    int type;
    cell.get_cell_nocopy(&data, &len, &type);
    return data ? std::string(static_cast<const char*>(data), len) : std::string();
}

// A decimal integer of a signed or unsigned 64-bit column: the engine's
// as_int reads 32 bits, which wraps INT UNSIGNED and cuts BIGINT.
struct Integer
{
    bool is_unsigned;
    long long s;
    unsigned long long u;
};

Integer integer_of(const protocol::MySQLCell& cell)
{
    std::string text = text_of(cell);
    Integer v{cell.is_unsigned(), 0, 0};
    if (v.is_unsigned)
        v.u = std::strtoull(text.c_str(), nullptr, 10);
    else
        v.s = std::strtoll(text.c_str(), nullptr, 10);
    return v;
}

std::string printed(double value)
{
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%f", value);
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

std::string MySQLUtil::to_string(const protocol::MySQLCell& cell)
{
    int type = cell.get_data_type();
    if (is_integer(type))
    {
        Integer v = integer_of(cell);
        return v.is_unsigned ? std::to_string(v.u) : std::to_string(v.s);
    }
    switch (type)
    {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return text_of(cell);
    case MYSQL_TYPE_FLOAT:
        return printed(cell.as_float());
    case MYSQL_TYPE_DOUBLE:
        return printed(cell.as_double());
    default:
        return std::string();
    }
}

bool MySQLUtil::to_number(const protocol::MySQLCell& cell, double* number)
{
    int type = cell.get_data_type();
    if (is_integer(type))
    {
        Integer v = integer_of(cell);
        *number = v.is_unsigned ? static_cast<double>(v.u) : static_cast<double>(v.s);
        return true;
    }
    if (type == MYSQL_TYPE_FLOAT)
    {
        *number = static_cast<double>(cell.as_float());
        return true;
    }
    if (type == MYSQL_TYPE_DOUBLE)
    {
        *number = cell.as_double();
        return true;
    }
    return false;
}

std::vector<std::string> MySQLUtil::fields(const protocol::MySQLResultCursor& cursor)
{
    std::vector<std::string> names;
    const protocol::MySQLField* const* fields = cursor.fetch_fields();
    int n = cursor.get_field_count();
    for (int i = 0; fields && i < n; i++)
        names.push_back(fields[i]->get_name());
    return names;
}

std::vector<std::string> MySQLUtil::data_type(const protocol::MySQLResultCursor& cursor)
{
    std::vector<std::string> types;
    const protocol::MySQLField* const* fields = cursor.fetch_fields();
    int n = cursor.get_field_count();
    for (int i = 0; fields && i < n; i++)
        types.push_back(datatype2str(fields[i]->get_data_type()));
    return types;
}

}  // namespace morvel
