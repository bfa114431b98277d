#pragma once

#include <openssl/ssl.h>

namespace client_detail
{

// The one OpenSSL context every outbound TLS connection is made from.
// Peers' certificates are not verified (the engine's client never did);
// partial writes and moving write buffers are allowed, because connections
// write from non-blocking sockets; buffers are released while a connection
// idles; a peer that closes without close_notify reads as an end of stream.
class ClientSslContext
{
public:
    // Created on first use, thread-safe; lives until the process exits
    // (connections of every event loop may still use it then). Null only if
    // OpenSSL cannot create a context.
    static SSL_CTX *get();
};

} // namespace client_detail
