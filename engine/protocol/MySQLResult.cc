#include "workflow/MySQLResult.h"

#include <math.h>
#include <stdlib.h>

#include <utility>

#include "workflow/MySQLMessage.h"

namespace protocol
{

MySQLField::MySQLField(std::string name, std::string org_name, std::string table,
                       std::string org_table, std::string db, std::string catalog, int data_type,
                       int flags, int charsetnr, unsigned long length, int decimals) :
    name_(std::move(name)),
    org_name_(std::move(org_name)),
    table_(std::move(table)),
    org_table_(std::move(org_table)),
    db_(std::move(db)),
    catalog_(std::move(catalog)),
    data_type_(data_type),
    flags_(flags),
    charsetnr_(charsetnr),
    length_(length),
    decimals_(decimals)
{
}

static_assert(MYSQL_TYPE_NULL == 6, "MySQLField's default type");

bool MySQLField::is_null_type() const
{
    return data_type_ == MYSQL_TYPE_NULL;
}

std::string MySQLField::get_name() const
{
    return is_null_type() ? std::string() : name_;
}

std::string MySQLField::get_org_name() const
{
    return is_null_type() ? std::string() : org_name_;
}

std::string MySQLField::get_table() const
{
    return is_null_type() ? std::string() : table_;
}

std::string MySQLField::get_org_table() const
{
    return is_null_type() ? std::string() : org_table_;
}

std::string MySQLField::get_db() const
{
    return is_null_type() ? std::string() : db_;
}

std::string MySQLField::get_catalog() const
{
    return is_null_type() ? std::string() : catalog_;
}

int MySQLField::get_flags() const
{
    return is_null_type() ? 0 : flags_;
}

int MySQLField::get_charsetnr() const
{
    return is_null_type() ? 0 : charsetnr_;
}

unsigned long MySQLField::get_length() const
{
    return is_null_type() ? 0 : length_;
}

int MySQLField::get_decimals() const
{
    return is_null_type() ? 0 : decimals_;
}

bool MySQLCell::is_int() const
{
    switch (data_type_) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG: return true;
    default: return false;
    }
}

bool MySQLCell::is_string() const
{
    switch (data_type_) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_JSON: return true;
    default: return false;
    }
}

bool MySQLCell::is_datetime() const
{
    return data_type_ == MYSQL_TYPE_DATETIME || data_type_ == MYSQL_TYPE_TIMESTAMP;
}

// The texts are not NUL-terminated in the response: each conversion reads
// from a terminated copy.
int MySQLCell::as_int() const
{
    return is_int() ? atoi(text().c_str()) : 0;
}

long long MySQLCell::as_longlong() const
{
    return is_int() || is_ulonglong() ? strtoll(text().c_str(), nullptr, 10) : 0;
}

unsigned long long MySQLCell::as_ulonglong() const
{
    return is_ulonglong() ? strtoull(text().c_str(), nullptr, 10) : ~0ULL;
}

float MySQLCell::as_float() const
{
    return is_float() ? strtof(text().c_str(), nullptr) : NAN;
}

double MySQLCell::as_double() const
{
    return is_double() ? strtod(text().c_str(), nullptr) : NAN;
}

std::string MySQLCell::as_string() const
{
    return is_string() || is_date() || is_time() || is_datetime() ? text() : std::string();
}

std::string MySQLCell::as_date() const
{
    return is_date() ? text() : std::string();
}

std::string MySQLCell::as_time() const
{
    return is_time() ? text() : std::string();
}

std::string MySQLCell::as_datetime() const
{
    return is_datetime() ? text() : std::string();
}

std::string MySQLCell::as_binary_string() const
{
    return is_null() ? std::string() : text();
}

int MySQLCell::get_cell_nocopy(const void **data, size_t *len, int *data_type) const
{
    *data = data_;
    *len = len_;
    *data_type = data_type_;
    return 0;
}

MySQLResultCursor::MySQLResultCursor() = default;

MySQLResultCursor::MySQLResultCursor(const MySQLResponse *resp)
{
    reset(resp);
}

void MySQLResultCursor::reset(const MySQLResponse *resp)
{
    resp_ = resp;
    first_result_set();
}

const MySQLResultSet *MySQLResultCursor::current() const
{
    if (!resp_ || set_ >= resp_->result_set_count())
        return nullptr;
    return &resp_->result_set(set_);
}

void MySQLResultCursor::enter(size_t index)
{
    set_ = index;
    row_ = 0;
    const MySQLResultSet *set = current();
    if (!set)
        status_ = MYSQL_STATUS_END;
    else if (set->has_rows)
        status_ = MYSQL_STATUS_GET_RESULT;
    else
        status_ = MYSQL_STATUS_OK;
}

void MySQLResultCursor::first_result_set()
{
    if (!resp_ || resp_->result_set_count() == 0) {
        set_ = 0;
        row_ = 0;
        status_ = MYSQL_STATUS_NOT_INIT;
        return;
    }
    enter(0);
}

void MySQLResultCursor::rewind()
{
    if (status_ == MYSQL_STATUS_NOT_INIT || status_ == MYSQL_STATUS_ERROR || !current())
        return;
    enter(set_);
}

bool MySQLResultCursor::next_result_set()
{
    if (status_ == MYSQL_STATUS_NOT_INIT || status_ == MYSQL_STATUS_ERROR || !current())
        return false;
    enter(set_ + 1);
    return status_ != MYSQL_STATUS_END;
}

int MySQLResultCursor::get_field_count() const
{
    const MySQLResultSet *set = current();
    return set && set->has_rows ? int(set->fields.size()) : 0;
}

int MySQLResultCursor::get_rows_count() const
{
    const MySQLResultSet *set = current();
    return set && set->has_rows ? int(set->rows) : 0;
}

const MySQLField *const *MySQLResultCursor::fetch_fields() const
{
    const MySQLResultSet *set = current();
    return set && set->has_rows ? set->field_ptrs.data() : nullptr;
}

const MySQLField *MySQLResultCursor::fetch_field(int i) const
{
    const MySQLResultSet *set = current();
    if (!set || !set->has_rows || i < 0 || size_t(i) >= set->fields.size())
        return nullptr;
    return &set->fields[i];
}

bool MySQLResultCursor::fetch_row(std::vector<MySQLCell>& row_arr)
{
    if (status_ != MYSQL_STATUS_GET_RESULT)
        return false;
    const MySQLResultSet *set = current();
    if (row_ >= set->rows) {
        // A set without rows: nothing to fetch, and the walk may go on.
        status_ = MYSQL_STATUS_END;
        return false;
    }
    size_t nfields = set->fields.size();
    row_arr.clear();
    row_arr.reserve(nfields);
    size_t cell = row_ * nfields;
    for (size_t i = 0; i < nfields; i++, cell++) {
        size_t begin = cell == 0 ? 0 : set->ends[cell - 1];
        const MySQLField& field = set->fields[i];
        if (set->nulls[cell]) {
            row_arr.emplace_back(nullptr, 0, MYSQL_TYPE_NULL, field.get_flags());
        } else {
            row_arr.emplace_back(set->text.data() + begin, set->ends[cell] - begin,
                                 field.get_data_type(), field.get_flags());
        }
    }
    if (++row_ == set->rows)
        status_ = MYSQL_STATUS_END;
    return true;
}

bool MySQLResultCursor::fetch_all(std::vector<std::vector<MySQLCell>>& rows)
{
    if (status_ != MYSQL_STATUS_GET_RESULT)
        return false;
    std::vector<MySQLCell> row;
    while (fetch_row(row))
        rows.push_back(row);
    return true;
}

unsigned long long MySQLResultCursor::get_affected_rows() const
{
    const MySQLResultSet *set = current();
    return status_ == MYSQL_STATUS_OK ? set->affected_rows : 0;
}

unsigned long long MySQLResultCursor::get_insert_id() const
{
    const MySQLResultSet *set = current();
    return status_ == MYSQL_STATUS_OK ? set->insert_id : 0;
}

int MySQLResultCursor::get_warnings() const
{
    const MySQLResultSet *set = current();
    return status_ == MYSQL_STATUS_OK ? set->warnings : 0;
}

std::string MySQLResultCursor::get_info() const
{
    const MySQLResultSet *set = current();
    return status_ == MYSQL_STATUS_OK ? set->info : std::string();
}

int MySQLResultCursor::get_server_status() const
{
    const MySQLResultSet *set = current();
    return set ? set->server_status : 0;
}

} // namespace protocol
