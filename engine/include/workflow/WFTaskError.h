#pragma once

// Error codes of tasks that end in WFT_STATE_TASK_ERROR (get_error()).
// WFGlobal::get_error_string(WFT_STATE_TASK_ERROR, code) gives their text.
enum
{
    // Any task with a URL
    WFT_ERR_URI_PARSE_FAILED = 1001,     // "URI Parse Failed"
    WFT_ERR_URI_SCHEME_INVALID = 1002,   // "URI Scheme Invalid"
    WFT_ERR_URI_PORT_INVALID = 1003,     // "URI Port Invalid"
    WFT_ERR_UPSTREAM_UNAVAILABLE = 1004, // "Upstream Unavailable"

    // HTTP
    WFT_ERR_HTTP_BAD_REDIRECT_HEADER = 2001,  // "Http Bad Redirect Header"
    WFT_ERR_HTTP_PROXY_CONNECT_FAILED = 2002, // "Http Proxy Connect Failed"

    // Redis
    WFT_ERR_REDIS_ACCESS_DENIED = 3001,      // "Redis Access Denied"
    WFT_ERR_REDIS_COMMAND_DISALLOWED = 3002, // "Redis Command Disallowed"

    // MySQL
    WFT_ERR_MYSQL_HOST_NOT_ALLOWED = 4001,      // "MySQL Host Not Allowed"
    WFT_ERR_MYSQL_ACCESS_DENIED = 4002,         // "MySQL Access Denied"
    WFT_ERR_MYSQL_INVALID_CHARACTER_SET = 4003, // "MySQL Invalid Character Set"
    WFT_ERR_MYSQL_COMMAND_DISALLOWED = 4004,    // "MySQL Command Disallowed"
    WFT_ERR_MYSQL_QUERY_NOT_SET = 4005,         // "MySQL Query Not Set"
    WFT_ERR_MYSQL_SSL_NOT_SUPPORTED = 4006,     // "MySQL SSL Not Supported"
};
