// MySQL bridge: HttpResp::MySQL runs an engine MySQL task on the request's
// series and turns its outcome into the result document, or hands the
// document or a cursor to the handler's function.

#include <string>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "core/HttpMsg.h"
#include "core/detail/Guarded.h"
#include "util/MysqlUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFMySQLTask.h"

namespace morvel
{

namespace
{

Json cell_value(const protocol::MySQLCell& cell)
{
    double number;
    if (MySQLUtil::to_number(cell, &number))
        return Json(number);
    if (cell.is_null())
        return Json("NULL");
    const void* data;
    size_t len;
    int type;
    cell.get_cell_nocopy(&data, &len, &type);
    return Json(std::string(static_cast<const char*>(data), len));
}

// A SELECT's entry without its rows; the cursor stays on the set.
Json result_entry(const protocol::MySQLResultCursor& cursor)
{
    Json entry;
    int nfields = cursor.get_field_count();
    entry.push_back("field_count", nfields);
    entry.push_back("rows_count", cursor.get_rows_count());
    const protocol::MySQLField* const* fields = cursor.fetch_fields();
    if (nfields > 0)
    {
        std::string db = fields[0]->get_db();
        if (!db.empty())
            entry.push_back("database", db);
        entry.push_back("table", fields[0]->get_table());
    }
    entry.push_back("fields_name", MySQLUtil::fields(cursor));
    entry.push_back("fields_type", MySQLUtil::data_type(cursor));
    return entry;
}

// Appends the set's rows to the entry stored in the document (each row is
// copied into the tree once); the cursor leaves the set in END.
void append_rows(protocol::MySQLResultCursor* cursor, Json* stored)
{
    std::vector<protocol::MySQLCell> cells;
    while (cursor->fetch_row(cells))
    {
        Json row;
        for (const protocol::MySQLCell& cell : cells)
            row.push_back(cell_value(cell));
        // The "rows" key is made with the first row.
        (*stored)["rows"].push_back(row);
    }
}

template <class Source>
void put_ok_keys(const Source& src, unsigned long long insert_id, Json* doc)
{
    doc->push_back("status", "OK");
    doc->push_back("affected_rows", src.get_affected_rows());
    doc->push_back("warnings", src.get_warnings());
    doc->push_back("insert_id", insert_id);
    doc->push_back("info", src.get_info());
}

}  // namespace

Json mysql_concat_json_res(WFMySQLTask* task)
{
    Json doc;
    int state = task->get_state();
    if (state != WFT_STATE_SUCCESS)
    {
        doc.push_back("error", WFGlobal::get_error_string(state, task->get_error()));
        return doc;
    }

    const protocol::MySQLResponse* resp = task->get_resp();
    protocol::MySQLResultCursor cursor(resp);
    // Entries go into the document as they are made, and the rows into
    // their stored entry: no tree is copied whole.
    int entries = 0;
    for (;;)
    {
        int status = cursor.get_cursor_status();
        if (status == MYSQL_STATUS_GET_RESULT)
        {
            doc["result_set"].push_back(result_entry(cursor));
            Json stored = doc["result_set"][entries++];
            append_rows(&cursor, &stored);
        }
        else if (status == MYSQL_STATUS_OK)
        {
            Json entry;
            put_ok_keys(cursor, cursor.get_insert_id(), &entry);
            doc["result_set"].push_back(entry);
            entries++;
        }
        else
        {
            break;
        }
        // A set without rows ends in END like any other: the walk goes on
        // to the statements after it.
        if (!cursor.next_result_set())
            break;
    }

    switch (resp->get_packet_type())
    {
    case MYSQL_PACKET_ERROR:
        doc.push_back("errcode", resp->get_error_code());
        doc.push_back("errmsg", resp->get_error_msg());
        break;
    case MYSQL_PACKET_OK:
        put_ok_keys(*resp, resp->get_last_insert_id(), &doc);
        break;
    default:
        break;
    }
    return doc;
}

void mysql_callback(WFMySQLTask* task)
{
    auto* resp = static_cast<HttpResp*>(task->user_data);
    resp->String(mysql_concat_json_res(task).dump());
}

void HttpResp::MySQL(const std::string& url, const std::string& sql)
{
    WFMySQLTask* task = WFTaskFactory::create_mysql_task(url, 0, mysql_callback);
    task->get_req()->set_query(sql);
    task->user_data = this;
    add_task(task);
}

void HttpResp::MySQL(const std::string& url, const std::string& sql, const MySQLJsonFunc& func)
{
    HttpServerTask* server_task = task_;
    WFMySQLTask* task =
        WFTaskFactory::create_mysql_task(url, 0, [func, server_task](WFMySQLTask* t) {
            ::morvel::Json doc = mysql_concat_json_res(t);
            detail::run_for_request(server_task, "MySQL callback", [&] { func(&doc); });
        });
    task->get_req()->set_query(sql);
    add_task(task);
}

void HttpResp::MySQL(const std::string& url, const std::string& sql, const MySQLFunc& func)
{
    WFMySQLTask* task = WFTaskFactory::create_mysql_task(url, 0, [func](WFMySQLTask* t) {
        auto* resp = static_cast<HttpResp*>(t->user_data);
        int state = t->get_state();
        if (state != WFT_STATE_SUCCESS)
        {
            resp->String(WFGlobal::get_error_string(state, t->get_error()));
            return;
        }
        protocol::MySQLResultCursor cursor(t->get_resp());
        detail::run_for_request(task_of(resp), "MySQL callback", [&] { func(&cursor); });
    });
    task->get_req()->set_query(sql);
    task->user_data = this;
    add_task(task);
}

}  // namespace morvel
