/*
 * Pins the values and texts that WFGlobal and the task state constants expose: error strings,
 * state numbers, default ports and default settings. The string and port tests walk a table of
 * inputs and compare the returned C strings by content. Only the port test changes global state,
 * by registering a scheme of its own that no table row uses.
 */
#include "workflow/WFGlobal.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "workflow/WFTask.h"
#include "workflow/WFTaskError.h"

// The state decides how the error number is read: as an errno value, a resolver code, an SSL code
// or a task error. The same number can thus give different texts, and a number or state outside
// the known ones gives "Unknown", as with SSL code 99 or state 42.
TEST(WFGlobal, ErrorStringsFollowTheStateTable)
{
    struct Case
    {
        int state;
        int error;
        // Holds a copy because strerror may reuse its buffer: the text for ECONNREFUSED could
        // otherwise be overwritten by the later call for ENOENT.
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        // state                  error                                  text
        {WFT_STATE_SUCCESS,       0,                                     "Success"},
        {WFT_STATE_TOREPLY,       0,                                     "To Reply"},
        {WFT_STATE_NOREPLY,       0,                                     "No Reply"},
        {WFT_STATE_ABORTED,       0,                                     "Aborted"},
        {WFT_STATE_UNDEFINED,     0,                                     "Undefined"},
        {WFT_STATE_SYS_ERROR,     ECONNREFUSED,                          strerror(ECONNREFUSED)},
        {WFT_STATE_SYS_ERROR,     ENOENT,                                strerror(ENOENT)},
        {WFT_STATE_DNS_ERROR,     EAI_NONAME,                            gai_strerror(EAI_NONAME)},
        {WFT_STATE_DNS_ERROR,     EAI_AGAIN,                             gai_strerror(EAI_AGAIN)},
        {WFT_STATE_SSL_ERROR,     0,                                     "SSL Error None"},
        {WFT_STATE_SSL_ERROR,     1,                                     "SSL Error SSL"},
        {WFT_STATE_SSL_ERROR,     2,                                     "SSL Error Want Read"},
        {WFT_STATE_SSL_ERROR,     3,                                     "SSL Error Want Write"},
        {WFT_STATE_SSL_ERROR,     4,                                     "SSL Error Want X509 Lookup"},
        {WFT_STATE_SSL_ERROR,     5,                                     "SSL System Error"},
        {WFT_STATE_SSL_ERROR,     6,                                     "SSL Error Zero Return"},
        {WFT_STATE_SSL_ERROR,     7,                                     "SSL Error Want Connect"},
        {WFT_STATE_SSL_ERROR,     8,                                     "SSL Error Want Accept"},
        {WFT_STATE_SSL_ERROR,     9,                                     "SSL Error Want Async"},
        {WFT_STATE_SSL_ERROR,     10,                                    "SSL Error Want Async Job"},
        {WFT_STATE_SSL_ERROR,     11,                                    "SSL Error Want Client Hello CB"},
        {WFT_STATE_SSL_ERROR,     99,                                    "Unknown"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_URI_PARSE_FAILED,              "URI Parse Failed"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_URI_SCHEME_INVALID,            "URI Scheme Invalid"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_URI_PORT_INVALID,              "URI Port Invalid"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_UPSTREAM_UNAVAILABLE,          "Upstream Unavailable"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_HTTP_BAD_REDIRECT_HEADER,      "Http Bad Redirect Header"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_HTTP_PROXY_CONNECT_FAILED,     "Http Proxy Connect Failed"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_REDIS_ACCESS_DENIED,           "Redis Access Denied"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_REDIS_COMMAND_DISALLOWED,      "Redis Command Disallowed"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_HOST_NOT_ALLOWED,        "MySQL Host Not Allowed"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_ACCESS_DENIED,           "MySQL Access Denied"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_INVALID_CHARACTER_SET,   "MySQL Invalid Character Set"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_COMMAND_DISALLOWED,      "MySQL Command Disallowed"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_QUERY_NOT_SET,           "MySQL Query Not Set"},
        {WFT_STATE_TASK_ERROR,    WFT_ERR_MYSQL_SSL_NOT_SUPPORTED,       "MySQL SSL Not Supported"},
        {WFT_STATE_TASK_ERROR,    1234,                                  "Unknown"},
        {42,                      0,                                     "Unknown"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Labels a failure with state and error, such as "65/99" for the unknown SSL code.
        SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.error));
        const char *text = WFGlobal::get_error_string(c.state, c.error);
        // Stops the test on null, since comparing a null pointer with a std::string is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, c.text);
    }
}

// Fixes the numeric values, so that reordering or inserting a constant shows up here. Code that
// stores or compares the raw numbers depends on them.
TEST(WFGlobal, StateValuesMatchTheEngine)
{
    EXPECT_EQ(WFT_STATE_UNDEFINED, -1);
    EXPECT_EQ(WFT_STATE_SUCCESS, 0);
    EXPECT_EQ(WFT_STATE_SYS_ERROR, 1);
    EXPECT_EQ(WFT_STATE_ABORTED, 2);
    EXPECT_EQ(WFT_STATE_TOREPLY, 3);
    EXPECT_EQ(WFT_STATE_NOREPLY, 4);
    EXPECT_EQ(WFT_STATE_SSL_ERROR, 65);
    EXPECT_EQ(WFT_STATE_DNS_ERROR, 66);
    EXPECT_EQ(WFT_STATE_TASK_ERROR, 67);
}

// Lookup is not fully case-insensitive: "HTTPs" yields 443 while "httpS" yields null. An unknown
// or empty scheme also yields null, so callers must check before using the text.
TEST(WFGlobal, DefaultPortsOnlyForKnownSpellings)
{
    struct Case
    {
        const char *scheme;
        const char *port; // null: none
    };
    // clang-format off
    const Case cases[] = {
        {"http", "80"}, {"Http", "80"}, {"HTTP", "80"},
        {"https", "443"}, {"Https", "443"}, {"HTTPs", "443"}, {"HTTPS", "443"},
        {"hTTp", nullptr}, {"httpS", nullptr}, {"ftp", nullptr}, {"", nullptr},
        {"redis", "6379"}, {"rediss", "6379"}, {"mysql", "3306"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // An empty scheme leaves an empty label, so a failure without a scheme in its trace
        // belongs to that row.
        SCOPED_TRACE(c.scheme);
        const char *port = WFGlobal::get_default_port(c.scheme);
        // A null expectation is checked as a pointer, the others by content, because the returned
        // text need not be the same object as the literal.
        if (c.port)
            EXPECT_STREQ(port, c.port);
        else
            EXPECT_EQ(port, nullptr);
    }

    WFGlobal::register_scheme_port("gopher", 70);
    // This pointer is kept across the second registration. Registering again changes what later
    // lookups return, 7070 here, but must neither free nor rewrite the "70" already handed out.
    const char *first = WFGlobal::get_default_port("gopher");
    EXPECT_STREQ(first, "70");
    WFGlobal::register_scheme_port("gopher", 7070);
    EXPECT_STREQ(WFGlobal::get_default_port("gopher"), "7070");
    EXPECT_STREQ(first, "70"); // handed-out texts stay valid
}

// Reads the default constant, not the settings in force, so an earlier library init with other
// values does not affect the first checks. The thread counts may be zero or negative there, yet
// the running scheduler must still have at least one loop.
TEST(WFGlobal, DefaultSettings)
{
    const WFGlobalSettings& s = GLOBAL_SETTINGS_DEFAULT;
    // The u suffix keeps the comparison unsigned on both sides.
    EXPECT_EQ(s.endpoint_params.max_connections, 200u);
    EXPECT_EQ(s.endpoint_params.connect_timeout, 10000);
    EXPECT_EQ(s.endpoint_params.response_timeout, 10000);
    EXPECT_EQ(s.endpoint_params.ssl_connect_timeout, 10000);
    EXPECT_FALSE(s.endpoint_params.use_tls_sni);
    EXPECT_LE(s.poller_threads, 0); // affinity CPU count
    EXPECT_LE(s.compute_threads, 0);
    // Must be a fatal check because the next line dereferences the scheduler.
    ASSERT_NE(WFGlobal::get_scheduler(), nullptr);
    EXPECT_GE(WFGlobal::get_scheduler()->loop_count(), 1u);
}
