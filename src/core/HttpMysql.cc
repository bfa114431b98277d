// MySQL bridge: HttpResp::MySQL runs an engine MySQL task on the request's
// series and turns its outcome into the result document, or hands the
// document or a cursor to the handler's function.
//
// The document is described once, by put_document, which hands it piece by
// piece to a sink: TreeSink builds the Json tree (mysql_concat_json_res),
// TextSink writes the text that the tree's dump() would give, for the first
// form, whose document only goes out as text: building the tree and dumping
// it took about a quarter of the bridge's CPU time per ten-row request
// (bench/mysql-bridge.sh).

#include "core/HttpMysql.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/detail/JsonWriter.h"
#include "core/HttpMsg.h"
#include "core/detail/Guarded.h"
#include "util/MysqlUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFMySQLTask.h"

namespace morvel
{

namespace
{

// Builds the tree: each container is an owning root until it ends, then it
// moves into its parent whole.
class TreeSink
{
public:
    void begin_object() { open(Json(Json::JsonType::Object)); }
    void begin_array() { open(Json(Json::JsonType::Array)); }
    void end_object() { close(); }
    void end_array() { close(); }
    void key(std::string_view name) { key_.assign(name.data(), name.size()); }
    void string(std::string_view text)
    {
        // The tree takes NUL-terminated text: a copy in a reused buffer.
        text_.assign(text.data(), text.size());
        Json& top = open_.back().value;
        if (top.is_object())
            top.push_back(key_, text_);
        else
            top.push_back(text_);
    }
    void number(double value)
    {
        Json& top = open_.back().value;
        if (top.is_object())
            top.push_back(key_, value);
        else
            top.push_back(value);
    }
    // A document without members: a null, as a Json that nothing was
    // stored into.
    void null_document() {}

    Json take() { return std::move(doc_); }

private:
    struct Open
    {
        Json value;
        std::string key;  // its name in the parent object
    };

    void open(Json value) { open_.push_back(Open{std::move(value), key_}); }
    void close()
    {
        Open done = std::move(open_.back());
        open_.pop_back();
        if (open_.empty())
        {
            doc_ = std::move(done.value);
            return;
        }
        Json& top = open_.back().value;
        if (top.is_object())
            top.push_back(done.key, std::move(done.value));
        else
            top.push_back(std::move(done.value));
    }

    std::vector<Open> open_;
    std::string key_;
    std::string text_;
    Json doc_;
};

// Writes the text, through JsonWriter, which lays values out as dump() does.
class TextSink
{
public:
    explicit TextSink(std::string* out) : out_(out), writer_(out) {}

    void begin_object() { writer_.begin_object(); }
    void begin_array() { writer_.begin_array(); }
    void end_object() { writer_.end_object(); }
    void end_array() { writer_.end_array(); }
    void key(std::string_view name) { writer_.key(name); }
    void string(std::string_view text) { writer_.string(text); }
    void number(double value) { writer_.number(value); }
    void null_document() { out_->append("null"); }

private:
    std::string* out_;
    JsonWriter writer_;
};

template <class Sink>
void put_cell(const protocol::MySQLCell& cell, Sink* out)
{
    double number;
    if (MySQLUtil::to_number(cell, &number))
    {
        out->number(number);
        return;
    }
    if (cell.is_null())
    {
        out->string("NULL");
        return;
    }
    const void* data;
    size_t len;
    int type;
    cell.get_cell_nocopy(&data, &len, &type);
    out->string(std::string_view(static_cast<const char*>(data), len));
}

// A SELECT's entry, its rows included; the cursor leaves the set in END.
template <class Sink>
void put_result_entry(protocol::MySQLResultCursor* cursor, Sink* out)
{
    out->begin_object();
    int nfields = cursor->get_field_count();
    out->key("field_count");
    out->number(nfields);
    out->key("rows_count");
    out->number(cursor->get_rows_count());
    const protocol::MySQLField* const* fields = cursor->fetch_fields();
    if (nfields > 0)
    {
        std::string db = fields[0]->get_db();
        if (!db.empty())
        {
            out->key("database");
            out->string(db);
        }
        out->key("table");
        out->string(fields[0]->get_table());
    }
    out->key("fields_name");
    out->begin_array();
    for (int i = 0; fields && i < nfields; i++)
        out->string(fields[i]->get_name());
    out->end_array();
    out->key("fields_type");
    out->begin_array();
    for (int i = 0; fields && i < nfields; i++)
        out->string(datatype2str(fields[i]->get_data_type()));
    out->end_array();

    std::vector<protocol::MySQLCell> cells;
    if (cursor->fetch_row(cells))
    {
        // The "rows" key only when there are rows.
        out->key("rows");
        out->begin_array();
        do
        {
            out->begin_array();
            for (const protocol::MySQLCell& cell : cells)
                put_cell(cell, out);
            out->end_array();
        } while (cursor->fetch_row(cells));
        out->end_array();
    }
    out->end_object();
}

template <class Source, class Sink>
void put_ok_keys(const Source& src, unsigned long long insert_id, Sink* out)
{
    out->key("status");
    out->string("OK");
    out->key("affected_rows");
    out->number(static_cast<double>(src.get_affected_rows()));
    out->key("warnings");
    out->number(src.get_warnings());
    out->key("insert_id");
    out->number(static_cast<double>(insert_id));
    out->key("info");
    out->string(src.get_info());
}

template <class Sink>
void put_document(WFMySQLTask* task, Sink* out)
{
    int state = task->get_state();
    if (state != WFT_STATE_SUCCESS)
    {
        out->begin_object();
        out->key("error");
        out->string(WFGlobal::get_error_string(state, task->get_error()));
        out->end_object();
        return;
    }

    const protocol::MySQLResponse* resp = task->get_resp();
    int packet = resp->get_packet_type();
    // No result set and no error: nothing to say.
    if (packet == MYSQL_PACKET_OTHER)
    {
        out->null_document();
        return;
    }

    out->begin_object();
    protocol::MySQLResultCursor cursor(resp);
    bool entries = false;
    for (;;)
    {
        int status = cursor.get_cursor_status();
        if (status != MYSQL_STATUS_GET_RESULT && status != MYSQL_STATUS_OK)
            break;
        if (!entries)
        {
            out->key("result_set");
            out->begin_array();
            entries = true;
        }
        if (status == MYSQL_STATUS_GET_RESULT)
        {
            put_result_entry(&cursor, out);
        }
        else
        {
            out->begin_object();
            put_ok_keys(cursor, cursor.get_insert_id(), out);
            out->end_object();
        }
        // A set without rows ends in END like any other: the walk goes on
        // to the statements after it.
        if (!cursor.next_result_set())
            break;
    }
    if (entries)
        out->end_array();

    if (packet == MYSQL_PACKET_ERROR)
    {
        out->key("errcode");
        out->number(resp->get_error_code());
        out->key("errmsg");
        out->string(resp->get_error_msg());
    }
    else if (packet == MYSQL_PACKET_OK)
    {
        put_ok_keys(*resp, resp->get_last_insert_id(), out);
    }
    out->end_object();
}

// About the length of the document's text, so that it is allocated once:
// each cell's text with its quotes and comma, each field's entries, each
// set's keys.
size_t text_size_hint(const WFMySQLTask* task)
{
    const protocol::MySQLResponse* resp = task->get_resp();
    size_t size = 128;
    for (size_t i = 0; i < resp->result_set_count(); i++)
    {
        const protocol::MySQLResultSet& set = resp->result_set(i);
        size += 160 + set.text.size() + 4 * set.ends.size() + 40 * set.fields.size();
    }
    return size;
}

// Completion of the first MySQL form: the task's user data is the
// response, which gets the document's text.
void mysql_callback(WFMySQLTask* task)
{
    auto* resp = static_cast<HttpResp*>(task->user_data);
    std::string text;
    text.reserve(text_size_hint(task));
    TextSink sink(&text);
    put_document(task, &sink);
    resp->String(std::move(text));
}

}  // namespace

Json mysql_concat_json_res(WFMySQLTask* task)
{
    TreeSink sink;
    put_document(task, &sink);
    return sink.take();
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
