#include "workflow/WFServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "server/detail/ServerCore.h"

using server_detail::ServerCore;

WFServerBase::WFServerBase(const struct WFServerParams *params) :
    params(*params),
    core_(new ServerCore(this))
{
}

WFServerBase::~WFServerBase()
{
    stop_for_destruction();
}

void WFServerBase::stop_for_destruction()
{
    stop();
    if (core_->running()) {
        fprintf(stderr, "WFServer destroyed on an engine thread while it runs: "
                        "stop it there and destroy it once wait_finish() has returned\n");
        abort();
    }
}

int WFServerBase::start(unsigned short port)
{
    return start(AF_INET, nullptr, port, nullptr, nullptr);
}

int WFServerBase::start(int family, unsigned short port)
{
    return start(family, nullptr, port, nullptr, nullptr);
}

int WFServerBase::start(const char *host, unsigned short port)
{
    return start(AF_UNSPEC, host, port, nullptr, nullptr);
}

int WFServerBase::start(int family, const char *host, unsigned short port)
{
    return start(family, host, port, nullptr, nullptr);
}

int WFServerBase::start(const struct sockaddr *bind_addr, socklen_t addrlen)
{
    return start(bind_addr, addrlen, nullptr, nullptr);
}

int WFServerBase::start(unsigned short port, const char *cert_file, const char *key_file)
{
    return start(AF_INET, nullptr, port, cert_file, key_file);
}

int WFServerBase::start(int family, unsigned short port, const char *cert_file,
                        const char *key_file)
{
    return start(family, nullptr, port, cert_file, key_file);
}

int WFServerBase::start(const char *host, unsigned short port, const char *cert_file,
                        const char *key_file)
{
    return start(AF_UNSPEC, host, port, cert_file, key_file);
}

int WFServerBase::start(int family, const char *host, unsigned short port, const char *cert_file,
                        const char *key_file)
{
    // Without a host there is nothing to resolve, so the family must be known here: AF_UNSPEC
    // becomes IPv4, and anything but IPv4 or IPv6 fails with EAFNOSUPPORT.
    if (!host && family != AF_INET && family != AF_INET6) {
        if (family != AF_UNSPEC) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        family = AF_INET;
    }

    if (!host) {
        // All addresses of the family.
        struct sockaddr_storage ss = {};
        socklen_t len;
        if (family == AF_INET) {
            auto *sin = (struct sockaddr_in *)&ss;
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_ANY);
            sin->sin_port = htons(port);
            len = sizeof *sin;
        } else {
            auto *sin6 = (struct sockaddr_in6 *)&ss;
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_any;
            sin6->sin6_port = htons(port);
            len = sizeof *sin6;
        }
        return start((struct sockaddr *)&ss, len, cert_file, key_file);
    }

    struct addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", (unsigned)port);

    struct addrinfo *res = nullptr;
    int ret = getaddrinfo(host, service, &hints, &res);
    if (ret != 0) {
        // getaddrinfo reports through its own codes and sets errno only for EAI_SYSTEM; the other
        // failures are mapped to EINVAL so that callers can rely on errno.
        if (ret != EAI_SYSTEM)
            errno = EINVAL;
        return -1;
    }

    // Only the first address found is tried, so a host name with several addresses is served on
    // one of them.
    ret = start(res->ai_addr, res->ai_addrlen, cert_file, key_file);
    freeaddrinfo(res);
    return ret;
}

int WFServerBase::start(const struct sockaddr *bind_addr, socklen_t addrlen, const char *cert_file,
                        const char *key_file)
{
    if (this->params.transport_type != TT_TCP && this->params.transport_type != TT_TCP_SSL) {
        errno = EPROTONOSUPPORT;
        return -1;
    }

    int fd = socket(bind_addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;

    // SO_REUSEADDR only: a port another socket listens on stays taken.
    int one = 1;
    if (bind_addr->sa_family == AF_INET || bind_addr->sa_family == AF_INET6)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    if (bind(fd, bind_addr, addrlen) < 0) {
        // close may overwrite errno, so the cause of the bind failure is kept across it.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }

    return start_listening(fd, cert_file, key_file);
}

int WFServerBase::serve(int listen_fd)
{
    return serve(listen_fd, nullptr, nullptr);
}

int WFServerBase::serve(int listen_fd, const char *cert_file, const char *key_file)
{
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags < 0 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    // Keeps the socket from being inherited by a program this process starts with exec.
    fcntl(listen_fd, F_SETFD, FD_CLOEXEC);
    return start_listening(listen_fd, cert_file, key_file);
}

static SSL_CTX *new_ssl_ctx(const char *cert_file, const char *key_file)
{
    // Checked ahead of OpenSSL because access leaves a precise errno, such as ENOENT or EACCES;
    // files that are readable but do not load, or a key that does not match the certificate, give
    // EINVAL below.
    if (access(cert_file, R_OK) < 0 || access(key_file, R_OK) < 0)
        return nullptr;

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }

    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        errno = EINVAL;
        return nullptr;
    }

    // These modes suit non-blocking sockets: a write may return after sending part of the data,
    // and a retry may pass the same bytes at a different address. Releasing buffers saves memory
    // on idle connections.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// Takes over fd: each failure found here closes it, so the caller must not close it again. Giving
// only one of the two files is an error, and TT_TCP_SSL needs both.
int WFServerBase::start_listening(int fd, const char *cert_file, const char *key_file)
{
    SSL_CTX *ctx = nullptr;
    if (cert_file || key_file) {
        if (!cert_file || !key_file) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        ctx = new_ssl_ctx(cert_file, key_file);
        if (!ctx) {
            int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // OpenSSL writes to the socket without MSG_NOSIGNAL.
        struct sigaction sa;
        // A write to a connection the peer has closed would otherwise end the process. The setting
        // is process-wide, so it is changed only while the default action is in place; a handler
        // installed by the application stays.
        if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    } else if (this->params.transport_type == TT_TCP_SSL) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }

    if (listen(fd, SOMAXCONN) < 0) {
        int error = errno;
        ::close(fd);
        if (ctx)
            SSL_CTX_free(ctx);
        errno = error;
        return -1;
    }

    // From here on fd and ctx are in the core's hands; ctx is null for a server without TLS.
    return core_->start(fd, ctx);
}

// The order matters: shutdown starts the end of serving, and wait_finish then waits for it to
// complete.
void WFServerBase::stop()
{
    shutdown();
    wait_finish();
}

void WFServerBase::shutdown()
{
    core_->shutdown();
}

void WFServerBase::wait_finish()
{
    core_->wait_finish();
}

int WFServerBase::get_listen_addr(struct sockaddr *addr, socklen_t *addrlen) const
{
    return core_->get_listen_addr(addr, addrlen);
}

size_t WFServerBase::get_conn_count() const
{
    return core_->conn_count();
}
