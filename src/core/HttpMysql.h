#pragma once

#include "base/Json.h"

template <class REQ, class RESP>
class WFNetworkTask;

namespace protocol
{
class MySQLRequest;
class MySQLResponse;
}  // namespace protocol

namespace morvel
{

// MySQL bridge: HttpResp::MySQL (core/HttpMsg.h) runs the statements, and
// this builds the document its first two forms reply with or hand on.
//
// The result document of a finished MySQL task: for a failed task
// {"error": engine error text}; else "result_set", one entry per result set
// in order (a SELECT's: "field_count", "rows_count", "database" when not
// empty, "table", "fields_name", "fields_type", and "rows" when there are
// rows; any other statement's: "status": "OK", "affected_rows", "warnings",
// "insert_id", "info"), then "errcode" and "errmsg" when a statement
// failed, or the five OK keys of the response when the last statement was
// not a SELECT. Cells become JSON values by type: integers numbers (read at
// 64 bits, signed unless the column is UNSIGNED), FLOAT and DOUBLE numbers,
// NULL the string "NULL", every other type its text as received.
Json mysql_concat_json_res(WFNetworkTask<protocol::MySQLRequest, protocol::MySQLResponse>* task);

}  // namespace morvel
