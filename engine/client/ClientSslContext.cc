#include "client/detail/ClientSslContext.h"

namespace client_detail
{

namespace
{

// OpenSSL registers its exit-time cleanup (an atexit handler) when it is
// first initialised. Doing that at load time, before the engine's runtime
// exists, makes that cleanup run after the engine has stopped and joined
// its event loops: their per-thread OpenSSL state is freed as they exit,
// and connections closed during the engine's shutdown still find OpenSSL
// intact.
const bool openssl_initialised = OPENSSL_init_ssl(0, nullptr) == 1;

SSL_CTX *create_context()
{
    if (!openssl_initialised && OPENSSL_init_ssl(0, nullptr) != 1)
        return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    return ctx;
}

} // namespace

SSL_CTX *ClientSslContext::get()
{
    static SSL_CTX *const ctx = create_context();
    return ctx;
}

} // namespace client_detail
