#pragma once

// Runs engine MySQL tasks to their end and copies what their callbacks saw
// (the task is deleted right after its callback), with the response's
// result sets written out as text that a test compares whole.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "workflow/WFMySQLTask.h"

namespace morvel_test
{

struct MySQLOutcome
{
    int state = -99;
    int error = 0;
    int timeout_reason = -1;
    int packet_type = -1;
    int error_code = 0;
    std::string error_msg;
    std::string sql_state;
    unsigned long long affected_rows = 0;
    unsigned long long last_insert_id = 0;
    int warnings = 0;
    std::string info;
    // Every result set as the cursor walks it, one line each:
    //   rows N fields NAME:TYPE:TABLE:DB,... cells CELL|CELL;CELL|CELL
    //   ok affected A insert I warnings W info 'T'
    // then "status S" with the cursor's final status. A cell is TYPE:TEXT,
    // or NULL.
    std::string sets;
};

inline std::string describe_cursor(protocol::MySQLResultCursor& cursor)
{
    std::string out;
    for (int guard = 0; guard < 1000; guard++) {
        int status = cursor.get_cursor_status();
        if (status == MYSQL_STATUS_GET_RESULT) {
            out += "rows " + std::to_string(cursor.get_rows_count()) + " fields ";
            const protocol::MySQLField *const *fields = cursor.fetch_fields();
            for (int i = 0; i < cursor.get_field_count(); i++) {
                const protocol::MySQLField *f = fields[i];
                out += (i ? "," : "") + f->get_name() + ":" + datatype2str(f->get_data_type()) +
                       ":" + f->get_table() + ":" + f->get_db();
            }
            out += " cells ";
            std::vector<protocol::MySQLCell> row;
            bool first_row = true;
            while (cursor.fetch_row(row)) {
                out += first_row ? "" : ";";
                first_row = false;
                for (size_t i = 0; i < row.size(); i++) {
                    out += i ? "|" : "";
                    if (row[i].is_null())
                        out += "NULL";
                    else
                        out += std::string(datatype2str(row[i].get_data_type())) + ":" +
                               row[i].as_binary_string();
                }
            }
            out += "\n";
        } else if (status == MYSQL_STATUS_OK) {
            out += "ok affected " + std::to_string(cursor.get_affected_rows()) + " insert " +
                   std::to_string(cursor.get_insert_id()) + " warnings " +
                   std::to_string(cursor.get_warnings()) + " info '" + cursor.get_info() + "'\n";
        } else {
            break;
        }
        if (!cursor.next_result_set())
            break;
    }
    out += "status " + std::to_string(cursor.get_cursor_status());
    return out;
}

inline MySQLOutcome record(WFMySQLTask *task)
{
    MySQLOutcome o;
    o.state = task->get_state();
    o.error = task->get_error();
    o.timeout_reason = task->get_timeout_reason();
    const protocol::MySQLResponse *resp = task->get_resp();
    o.packet_type = resp->get_packet_type();
    o.error_code = resp->get_error_code();
    o.error_msg = resp->get_error_msg();
    o.sql_state = resp->get_sql_state();
    o.affected_rows = resp->get_affected_rows();
    o.last_insert_id = resp->get_last_insert_id();
    o.warnings = resp->get_warnings();
    o.info = resp->get_info();
    protocol::MySQLResultCursor cursor(resp);
    o.sets = describe_cursor(cursor);
    return o;
}

// One task, started in a series of its own; waits for its callback.
class MySQLRun
{
public:
    // The query is set by the caller (task()->get_req()).
    explicit MySQLRun(const std::string& url, int retry_max = 0)
    {
        auto promise = std::make_shared<std::promise<MySQLOutcome>>();
        future_ = promise->get_future();
        task_ = WFTaskFactory::create_mysql_task(
            url, retry_max, [promise](WFMySQLTask *t) { promise->set_value(record(t)); });
    }
    MySQLRun(const std::string& url, const std::string& query, int retry_max = 0) :
        MySQLRun(url, retry_max)
    {
        task_->get_req()->set_query(query);
    }

    WFMySQLTask *task() { return task_; }
    void start() { task_->start(); }

    bool ready() const
    {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    MySQLOutcome wait(int timeout_ms = 20000)
    {
        if (future_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
            ADD_FAILURE() << "MySQL task did not finish within " << timeout_ms << " ms";
            return MySQLOutcome();
        }
        return future_.get();
    }

    MySQLOutcome run(int timeout_ms = 20000)
    {
        start();
        return wait(timeout_ms);
    }

private:
    WFMySQLTask *task_;
    std::future<MySQLOutcome> future_;
};

inline MySQLOutcome run_query(const std::string& url, const std::string& query)
{
    return MySQLRun(url, query).run();
}

} // namespace morvel_test
