#include "client/detail/ClientSslContext.h"

#include <errno.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "workflow/WFGlobal.h"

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
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A machine without a system bundle still gets a context: it trusts
    // only what is added to it.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        ERR_clear_error();
    // Connections inherit this; "*.example.com" matches "a.example.com",
    // "a*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// What set_ssl_client_ca added, for ClientSslContext::trust_settings.
struct TrustedCa
{
    std::mutex mutex;
    std::vector<std::string> files;
    std::string dir;
    std::string bundle; // the system's CA file and files, concatenated
    bool stale = false; // files changed since the bundle was written
};

TrustedCa& trusted_ca()
{
    static TrustedCa *ca = new TrustedCa; // read by connections until exit
    return *ca;
}

std::string default_cert_file()
{
    const char *env = getenv(X509_get_default_cert_file_env());
    return env ? env : X509_get_default_cert_file();
}

std::string default_cert_dir()
{
    const char *env = getenv(X509_get_default_cert_dir_env());
    return env ? env : X509_get_default_cert_dir();
}

void append_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
    if (!out.empty() && out.back() != '\n')
        out += '\n';
}

// A library that takes one CA file trusts nothing else once given one: the
// system's file and the added ones go into one bundle (public
// certificates only), rewritten when a file is added, removed at exit.
void write_bundle(TrustedCa& ca)
{
    std::string text;
    append_file(default_cert_file(), text);
    for (const std::string& file : ca.files)
        append_file(file, text);
    if (ca.bundle.empty()) {
        char tmpl[] = "/tmp/morvel-ca-bundle-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        close(fd);
        ca.bundle = tmpl;
        static std::string *path = new std::string(tmpl);
        atexit([] { unlink(path->c_str()); });
    }
    std::ofstream out(ca.bundle, std::ios::binary | std::ios::trunc);
    out << text;
    ca.stale = !out.good();
}

} // namespace

SSL_CTX *ClientSslContext::get()
{
    static SSL_CTX *const ctx = create_context();
    return ctx;
}

void ClientSslContext::trust_settings(std::string *ca_file, std::string *ca_dir, bool *verify)
{
    SSL_CTX *ctx = get();
    *verify = !ctx || (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) != 0;
    TrustedCa& ca = trusted_ca();
    std::lock_guard<std::mutex> lock(ca.mutex);
    ca_file->clear();
    ca_dir->clear();
    if (ca.files.empty() && ca.dir.empty())
        return; // the library's defaults: the system's store
    if (!ca.files.empty()) {
        if (ca.stale || ca.bundle.empty())
            write_bundle(ca);
        *ca_file = ca.bundle;
    }
    // One directory: the added one, else the system's.
    *ca_dir = ca.dir.empty() ? default_cert_dir() : ca.dir;
    if (ca.files.empty())
        *ca_file = default_cert_file();
}

} // namespace client_detail

// The client's part of WFGlobal: defined here, beside the context, because
// the kernel (where the rest of WFGlobal lives) does not link the client.

SSL_CTX *WFGlobal::get_ssl_client_ctx()
{
    return client_detail::ClientSslContext::get();
}

bool WFGlobal::set_ssl_client_ca(const char *file, const char *dir)
{
    SSL_CTX *ctx = client_detail::ClientSslContext::get();
    if (!ctx || (!file && !dir))
        return false;
    // What is on the calling thread's error queue after a failure is this
    // call's reason alone.
    ERR_clear_error();
    if (dir) {
        // OpenSSL only notes a directory and looks into it during
        // verifications: one that is not there is refused now, with an
        // error in OpenSSL's own form.
        struct stat st;
        int error = stat(dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (error) {
            ERR_raise_data(ERR_LIB_SYS, error, "CA directory %s", dir);
            return false;
        }
    }
    if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1)
        return false;
    client_detail::TrustedCa& ca = client_detail::trusted_ca();
    std::lock_guard<std::mutex> lock(ca.mutex);
    if (file) {
        ca.files.push_back(file);
        ca.stale = true;
    }
    if (dir)
        ca.dir = dir;
    return true;
}

void WFGlobal::set_ssl_client_verify(bool verify)
{
    SSL_CTX *ctx = client_detail::ClientSslContext::get();
    if (ctx)
        SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                           SSL_CTX_get_verify_callback(ctx));
}
