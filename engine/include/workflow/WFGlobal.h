#pragma once

#include <stddef.h>

#include <string>

#include "workflow/CommScheduler.h"
#include "workflow/Executor.h"

// OpenSSL's own declaration, so that this header needs none of its headers.
typedef struct ssl_ctx_st SSL_CTX;

// Limits of the client side's connections to one endpoint. Durations in
// milliseconds, -1 = unlimited.
struct EndpointParams
{
    size_t max_connections;
    int connect_timeout;
    int response_timeout; // every single read or write
    int ssl_connect_timeout;
    bool use_tls_sni;
};

static constexpr struct EndpointParams ENDPOINT_PARAMS_DEFAULT = {
    /* .max_connections     = */ 200,
    /* .connect_timeout     = */ 10 * 1000,
    /* .response_timeout    = */ 10 * 1000,
    /* .ssl_connect_timeout = */ 10 * 1000,
    /* .use_tls_sni         = */ false,
};

// Process-wide settings, read when the part of the engine that uses them
// starts (the first task of its kind). A thread count <= 0 means "the number
// of CPUs in the process's affinity mask" (so taskset is respected).
struct WFGlobalSettings
{
    struct EndpointParams endpoint_params;
    struct EndpointParams dns_server_params;
    unsigned int dns_ttl_default; // seconds a resolved address is reused
    unsigned int dns_ttl_min;     // seconds, after a failed connection
    int dns_threads;              // blocking I/O pool (getaddrinfo, files); <= 0: 4
    int poller_threads;           // event loops
    int handler_threads;          // accepted, unused: handlers run on the event loops
    int compute_threads;          // go tasks
    const char *resolv_conf_path;
    const char *hosts_path;
};

static constexpr struct WFGlobalSettings GLOBAL_SETTINGS_DEFAULT = {
    /* .endpoint_params   = */ ENDPOINT_PARAMS_DEFAULT,
    /* .dns_server_params = */ ENDPOINT_PARAMS_DEFAULT,
    /* .dns_ttl_default   = */ 3600,
    /* .dns_ttl_min       = */ 60,
    /* .dns_threads       = */ 4,
    /* .poller_threads    = */ -1,
    /* .handler_threads   = */ -1,
    /* .compute_threads   = */ -1,
    /* .resolv_conf_path  = */ "/etc/resolv.conf",
    /* .hosts_path        = */ "/etc/hosts",
};

// Sets the global settings (copied; the two paths are copied too). Call
// before any other engine call: a part of the engine that has started keeps
// the values it started with.
void WORKFLOW_library_init(const struct WFGlobalSettings *settings);

class WFGlobal
{
public:
    // The event loops (started by this call).
    static CommScheduler *get_scheduler();

    // The queue of that name, created on first use and kept for the
    // process lifetime (keep the set of names bounded). Never null.
    static ExecQueue *get_exec_queue(const std::string& queue_name);

    // The compute thread pool (started by this call). Never null.
    static Executor *get_compute_executor();

    // The text for a task's state and error: strerror() for SYS_ERROR,
    // gai_strerror() for DNS_ERROR, the SSL_get_error() code's name for
    // SSL_ERROR, the WFTaskError.h table for TASK_ERROR, "Unknown" for
    // anything unknown. Never null; any thread.
    static const char *get_error_string(int state, int error);

    // Default port of a URL scheme ("80" for http, "443" for https, "6379"
    // for redis and rediss, "3306" for mysql, and what was registered), or
    // null. Only these spellings of http and https have one: http, Http,
    // HTTP, https, Https, HTTPs, HTTPS. Any thread.
    static const char *get_default_port(const std::string& scheme);

    // Adds or replaces a scheme's default port.
    static void register_scheme_port(const std::string& scheme, unsigned short port);

    // The settings in force (from WORKFLOW_library_init, else the defaults).
    static const struct WFGlobalSettings *get_global_settings();

    // TLS of the HTTP client (https:// tasks), and of the MySQL client
    // (mysqls://), whose library makes its own connections from the same
    // CA settings and verify flag (WFMySQLTask.h).
    //
    // Every outbound TLS connection of the process, on every event loop, is
    // made from one OpenSSL context. It verifies the server by default: the
    // certificate chain must lead to a trusted CA, and the certificate must
    // name the URL's host (a DNS name against its DNS names, an IP address
    // literal against its IP addresses). The trusted CAs are the system's
    // (OpenSSL's default file and directory, or those named by the
    // SSL_CERT_FILE and SSL_CERT_DIR environment variables) plus what is
    // added below. A refused certificate ends the task with
    // WFT_STATE_SSL_ERROR and SSL_ERROR_SSL before any byte of the request
    // is sent; such failures are not retried. The server name (SNI) is sent
    // for DNS names, never for IP address literals.
    //
    // Configure it before the first https task starts, from one thread at a
    // time (any thread): OpenSSL does not guard the context against changes
    // while connections are made from it, and a connection kept alive for
    // reuse keeps the verification it was made with.

    // The client context (created by the first call), for configuring with
    // OpenSSL's own calls, e.g. SSL_CTX_load_verify_locations or
    // SSL_CTX_set_verify. Null only if OpenSSL cannot create a context.
    static SSL_CTX *get_ssl_client_ctx();

    // Trusts the CA certificates in file (PEM, one or more) and/or in dir (a
    // directory of PEM files named by subject hash, as c_rehash makes them),
    // besides those trusted already; either may be null. False when both
    // are null, or when the file cannot be read or holds no certificate, or
    // dir is not a directory; OpenSSL's reason is then on the calling
    // thread's error queue (ERR_get_error).
    static bool set_ssl_client_ca(const char *file, const char *dir);

    // false: accept any certificate, for any host (SSL_VERIFY_NONE; the
    // connection is encrypted but the server is not authenticated). true,
    // the default: verify as described above. Keeps a verify callback set
    // through SSL_CTX_set_verify.
    static void set_ssl_client_verify(bool verify);
};
