// MySQL messages without a server: the request's COM_QUERY packets, cell
// conversions, type names, a cursor over an empty response.

#include <math.h>
#include <sys/uio.h>

#include <gtest/gtest.h>
#include <string>

#include "workflow/MySQLMessage.h"
#include "workflow/MySQLResult.h"

namespace
{

std::string encoded(protocol::MySQLRequest& req)
{
    struct iovec v[4];
    int n = req.encode(v, 4);
    std::string out;
    for (int i = 0; i < n; i++)
        out.append(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
    return out;
}

TEST(MySQLRequest, QueryPacketsRoundTripAtEverySplit)
{
    // Short, empty, and long enough for a full packet plus a rest.
    for (size_t len : {size_t(5), size_t(0), size_t(0xffffff - 1), size_t(0xffffff + 10)}) {
        SCOPED_TRACE(len);
        std::string query(len, 'q');
        protocol::MySQLRequest req;
        EXPECT_TRUE(req.query_is_unset());
        req.set_query(query);
        EXPECT_FALSE(req.query_is_unset());
        std::string wire = encoded(req);
        ASSERT_GE(wire.size(), 5u);
        EXPECT_EQ(wire[4], '\x03'); // COM_QUERY
        EXPECT_EQ(wire.size(), len + 1 + 4 * ((len + 1) / 0xffffff + 1));

        // Fed back in two pieces, with a byte of the next message after.
        for (size_t cut : {size_t(1), wire.size() / 2}) {
            protocol::MySQLRequest back;
            std::string input = wire + "X";
            size_t first = cut;
            ASSERT_EQ(back.append(input.data(), &first), 0);
            size_t rest = input.size() - cut;
            ASSERT_EQ(back.append(input.data() + cut, &rest), 1);
            EXPECT_EQ(rest, input.size() - cut - 1);
            EXPECT_EQ(back.get_query(), query);
        }
    }
    protocol::MySQLRequest bad;
    size_t size = 5;
    EXPECT_EQ(bad.append("\x01\x00\x00\x00\x01", &size), -1); // COM_QUIT
}

TEST(MySQLCell, ConversionsAndTheirFallbacks)
{
    struct Case
    {
        int type;
        int flags;
        const char *text;
        int as_int;
        long long as_longlong;
        unsigned long long as_ulonglong;
        const char *as_string;
    } cases[] = {
        // type, flags, text, as_int, as_longlong, as_ulonglong, as_string
        {MYSQL_TYPE_LONG, 0, "-7", -7, -7, ~0ULL, ""},
        {MYSQL_TYPE_LONG, MYSQL_UNSIGNED_FLAG, "4294967295", -1, 4294967295LL, ~0ULL, ""},
        {MYSQL_TYPE_LONGLONG, 0, "-5", 0, -5, 18446744073709551611ULL, ""},
        {MYSQL_TYPE_LONGLONG, MYSQL_UNSIGNED_FLAG, "18446744073709551615", 0, 9223372036854775807LL,
         18446744073709551615ULL, ""},
        {MYSQL_TYPE_VAR_STRING, 0, "text", 0, 0, ~0ULL, "text"},
        {MYSQL_TYPE_NEWDECIMAL, 0, "1.50", 0, 0, ~0ULL, "1.50"},
        {MYSQL_TYPE_DATE, 0, "2024-02-29", 0, 0, ~0ULL, "2024-02-29"},
        {MYSQL_TYPE_DATETIME, 0, "2024-02-29 10:11:12", 0, 0, ~0ULL, "2024-02-29 10:11:12"},
        {MYSQL_TYPE_BLOB, 0, "blob", 0, 0, ~0ULL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        protocol::MySQLCell cell(c.text, strlen(c.text), c.type, c.flags);
        EXPECT_EQ(cell.as_int(), c.as_int);
        EXPECT_EQ(cell.as_longlong(), c.as_longlong);
        EXPECT_EQ(cell.as_ulonglong(), c.as_ulonglong);
        EXPECT_EQ(cell.as_string(), c.as_string);
        EXPECT_EQ(cell.as_binary_string(), c.text);
        EXPECT_TRUE(isnan(cell.as_double()));
    }
    protocol::MySQLCell d("2.5", 3, MYSQL_TYPE_DOUBLE, 0);
    EXPECT_EQ(d.as_double(), 2.5);
    EXPECT_TRUE(isnan(d.as_float()));
    protocol::MySQLCell null;
    EXPECT_TRUE(null.is_null());
    EXPECT_EQ(null.as_binary_string(), "");
}

TEST(MySQLTypes, NamesOfTheCodes)
{
    EXPECT_STREQ(datatype2str(MYSQL_TYPE_LONGLONG), "LONGLONG");
    EXPECT_STREQ(datatype2str(MYSQL_TYPE_VAR_STRING), "VAR_STRING");
    EXPECT_STREQ(datatype2str(MYSQL_TYPE_TINY_BLOB), "TINY_BLOB");
    EXPECT_STREQ(datatype2str(MYSQL_TYPE_GEOMETRY), "GEOMETRY");
    for (int code : {int(MYSQL_TYPE_VARCHAR), int(MYSQL_TYPE_TIMESTAMP2), int(MYSQL_TYPE_DATETIME2),
                     int(MYSQL_TYPE_TIME2), int(MYSQL_TYPE_TYPED_ARRAY), 100, -1})
        EXPECT_STREQ(datatype2str(code), "?-unknown-?") << code;
}

TEST(MySQLResultCursor, EmptyResponseIsNotInitialised)
{
    protocol::MySQLResponse resp;
    EXPECT_EQ(resp.get_packet_type(), MYSQL_PACKET_OTHER);
    protocol::MySQLResultCursor cursor(&resp);
    EXPECT_EQ(cursor.get_cursor_status(), MYSQL_STATUS_NOT_INIT);
    EXPECT_FALSE(cursor.next_result_set());
    std::vector<protocol::MySQLCell> row;
    EXPECT_FALSE(cursor.fetch_row(row));
    EXPECT_EQ(cursor.fetch_fields(), nullptr);
    EXPECT_EQ(cursor.get_field_count(), 0);
}

} // namespace
