#pragma once

#include <openssl/ssl.h>

#include <string>

namespace client_detail
{

// The one OpenSSL context every outbound TLS connection is made from, in
// every event loop (WFGlobal::get_ssl_client_ctx hands it to users).
//
// Peers' certificates are verified (SSL_VERIFY_PEER) against the system's
// trust store (SSL_CTX_set_default_verify_paths: OpenSSL's default file and
// directory, or SSL_CERT_FILE and SSL_CERT_DIR when set) plus what users add
// to it; each connection also checks the host it was made for (see
// ClientConnection::handshake). Wildcards stand only for a whole label.
// Partial writes and moving write buffers are allowed, because connections
// write from non-blocking sockets; buffers are released while a connection
// idles; a peer that closes without close_notify reads as an end of stream.
class ClientSslContext
{
public:
    // Created on first use, thread-safe; lives until the process exits
    // (connections of every event loop may still use it then). Null only if
    // OpenSSL cannot create a context.
    static SSL_CTX *get();

    // For clients whose TLS runs in a library with a context of its own
    // (libmariadb), what get() trusts in the form of one CA file and one
    // directory: both empty while WFGlobal::set_ssl_client_ca added
    // nothing (the library's defaults are the system's store); else a
    // bundle of the system's CA file and every added file, and the last
    // added directory (or the system's). And whether peers are verified
    // (SSL_VERIFY_PEER in get()'s verify mode). Any thread.
    static void trust_settings(std::string *ca_file, std::string *ca_dir, bool *verify);
};

} // namespace client_detail
