#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TempCert.h"
#include "TempDir.h"
#include "TestPeer.h"
#include "client/detail/ClientConnection.h"
#include "client/detail/ClientSslContext.h"
#include "workflow/WFGlobal.h"

// How the client authenticates TLS servers: the trust store, the host name
// and address checks, SNI, and the ways to trust more or to opt out.
namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;
using Leaf = TempCa::Leaf;

// Certificates for every test, made once per program. The "system" CA is
// named by SSL_CERT_FILE before the client's context exists, so it stands
// for the system trust store. Every other CA is trusted by at most one test,
// which adds it (the trust store only grows), so the tests stand alone in
// one program too; the unknown CA never is.
struct Certificates
{
    TempCa system, trusted, unknown, raw, hashed, refused, names;
    Leaf good;        // trusted CA: DNS:localhost, IP:127.0.0.1
    Leaf dns_only;    // trusted CA: DNS:localhost
    Leaf cn_ip;       // trusted CA: CN=127.0.0.1 and no subjectAltName
    Leaf other_name;  // trusted CA: DNS:other.example
    Leaf expired;     // trusted CA: as good, but its time has passed
    Leaf self_signed; // its own issuer: as good
    Leaf stranger;    // unknown CA: as good
    Leaf from_system; // system CA: as good
    // From the CA of the same name, as good.
    Leaf from_raw, from_hashed, from_refused;
    bool ok = false;

    Certificates()
    {
        const std::string both = "DNS:localhost,IP:127.0.0.1";
        ok = trusted.issue("localhost", both, good) &&
             trusted.issue("localhost", "DNS:localhost", dns_only) &&
             trusted.issue("127.0.0.1", "", cn_ip) &&
             trusted.issue("other.example", "DNS:other.example", other_name) &&
             trusted.issue("localhost", both, expired, true) &&
             trusted.issue("localhost", both, self_signed, false, true) &&
             unknown.issue("localhost", both, stranger) &&
             system.issue("localhost", both, from_system) &&
             raw.issue("localhost", both, from_raw) &&
             hashed.issue("localhost", both, from_hashed) &&
             refused.issue("localhost", both, from_refused);
    }
};

Certificates *certs = nullptr;

class CertificateEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        certs = new Certificates;
        if (certs->ok)
            setenv("SSL_CERT_FILE", certs->system.cert.c_str(), 1);
    }
    void TearDown() override
    {
        delete certs;
        certs = nullptr;
    }
};

::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new CertificateEnvironment);

void answer(const Request& req, Connection& conn)
{
    conn.send(TestPeer::response(200, "over tls " + req.uri));
}

std::string url(const std::string& host, const TestPeer& peer)
{
    return "https://" + host + ":" + std::to_string(peer.port()) + "/check";
}

// Fetches from a TLS peer serving leaf under the name host, with retries
// allowed (SSL errors must not use them), and checks what both sides saw:
// the task's state and error; one connection, whose handshake completed
// only on success (else the client's alert tells why it refused); the
// request on the peer only on success; SNI for DNS names and none for IP
// literals. A refusal names its reason as the task's error detail:
// OpenSSL's text for verify (an X509_V_ERR_* code) when given.
void expect_fetch(const Leaf& leaf, const std::string& host, int state, int alert, long verify = -1)
{
    TestPeer peer(answer, leaf.cert, leaf.key);
    Outcome o = Fetch(url(host, peer), 0, 2).run();
    EXPECT_EQ(o.state, state);
    EXPECT_EQ(o.error, state == WFT_STATE_SUCCESS ? 0 : SSL_ERROR_SSL);
    if (state == WFT_STATE_SUCCESS)
        EXPECT_EQ(o.detail, "");
    else if (verify >= 0)
        EXPECT_EQ(o.detail, X509_verify_cert_error_string(verify));
    else
        EXPECT_NE(o.detail, "");
    ASSERT_TRUE(peer.wait_tls_accepts(1, 5000));
    std::vector<TestPeer::TlsAccept> accepts = peer.tls_accepts();
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].done, state == WFT_STATE_SUCCESS);
    EXPECT_EQ(accepts[0].alert, alert);
    EXPECT_EQ(accepts[0].server_name, host == "127.0.0.1" ? "" : host);
    if (state == WFT_STATE_SUCCESS) {
        EXPECT_EQ(o.body, "over tls /check");
        EXPECT_EQ(peer.requests().size(), 1u);
    } else {
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_EQ(peer.connections(), 1);
    }
}

// Connects to the peer and shakes hands as a client task does, for the
// server named host, which need not resolve: the connection goes to the
// peer's address whatever the name. The handshake's task state, or the
// connect's when that failed (-99 when neither ended).
int handshake_as(const TestPeer& peer, const std::string& host, bool ip)
{
    using client_detail::ClientConnection;
    boost::asio::io_context ioc;
    auto conn = std::make_shared<ClientConnection>(ioc);
    int result = -99;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), peer.port());
    conn->connect({ep}, 5000, [&](int state, int) {
        if (state != WFT_STATE_SUCCESS) {
            result = state;
            return;
        }
        conn->handshake(client_detail::ClientSslContext::get(), host, ip, 5000,
                        [&](int state, int) { result = state; });
    });
    ioc.run_for(std::chrono::seconds(10));
    return result;
}

// Turns verification off while alive, and back on after.
class VerificationOff
{
public:
    VerificationOff() { WFGlobal::set_ssl_client_verify(false); }
    ~VerificationOff() { WFGlobal::set_ssl_client_verify(true); }
};

} // namespace

class HttpClientTls : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(certs && certs->ok); }
};

TEST_F(HttpClientTls, VerifiesCertificateChainAndHost)
{
    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(certs->trusted.cert.c_str(), nullptr));
    struct Case
    {
        const char *name;
        const Leaf *leaf;
        const char *host;
        int state;
        int alert;   // what the client tells the peer when it refuses
        long verify; // why it refuses
    };
    const int refused = WFT_STATE_SSL_ERROR, ok = WFT_STATE_SUCCESS;
    // clang-format off
    const Case cases[] = {
        // name                          certificate          host         state    alert                        verify
        {"trusted, DNS name",            &certs->good,        "localhost", ok,      -1,                          X509_V_OK},
        {"trusted, IP address",          &certs->good,        "127.0.0.1", ok,      -1,                          X509_V_OK},
        {"DNS-only certificate by name", &certs->dns_only,    "localhost", ok,      -1,                          X509_V_OK},
        {"system store",                 &certs->from_system, "localhost", ok,      -1,                          X509_V_OK},
        {"CA not trusted",               &certs->stranger,    "localhost", refused, SSL_AD_UNKNOWN_CA,           X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"self-signed",                  &certs->self_signed, "localhost", refused, SSL_AD_UNKNOWN_CA,           X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"another host's",               &certs->other_name,  "localhost", refused, SSL_AD_BAD_CERTIFICATE,      X509_V_ERR_HOSTNAME_MISMATCH},
        {"expired",                      &certs->expired,     "localhost", refused, SSL_AD_CERTIFICATE_EXPIRED,  X509_V_ERR_CERT_HAS_EXPIRED},
        {"IP against DNS names only",    &certs->dns_only,    "127.0.0.1", refused, SSL_AD_BAD_CERTIFICATE,      X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"IP only in the subject's CN",  &certs->cn_ip,       "127.0.0.1", refused, SSL_AD_BAD_CERTIFICATE,      X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fetch(*c.leaf, c.host, c.state, c.alert, c.verify);
    }
}

TEST_F(HttpClientTls, VerifiesByDefault)
{
    // The context every connection is made from, as the process starts.
    SSL_CTX *ctx = WFGlobal::get_ssl_client_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    // Nothing added: the system store's CA is trusted, no other.
    expect_fetch(certs->from_system, "127.0.0.1", WFT_STATE_SUCCESS, -1);
    expect_fetch(certs->stranger, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
}

TEST_F(HttpClientTls, OpensUpWhenVerificationIsOff)
{
    struct Case
    {
        const char *name;
        const Leaf *leaf;
    };
    const Case cases[] = {
        {"CA not trusted", &certs->stranger},
        {"self-signed", &certs->self_signed},
        {"another host's", &certs->other_name},
        {"expired", &certs->expired},
    };
    {
        VerificationOff off;
        EXPECT_EQ(SSL_CTX_get_verify_mode(WFGlobal::get_ssl_client_ctx()), SSL_VERIFY_NONE);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            expect_fetch(*c.leaf, "localhost", WFT_STATE_SUCCESS, -1);
        }
    }
    // Back on: refused again.
    EXPECT_EQ(SSL_CTX_get_verify_mode(WFGlobal::get_ssl_client_ctx()), SSL_VERIFY_PEER);
    expect_fetch(certs->stranger, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
}

TEST_F(HttpClientTls, ContextIsTheOneConnectionsUse)
{
    // Plain OpenSSL calls on the handed-out context change what every task
    // accepts.
    SSL_CTX *ctx = WFGlobal::get_ssl_client_ctx();
    ASSERT_NE(ctx, nullptr);
    expect_fetch(certs->from_raw, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, certs->raw.cert.c_str(), nullptr), 1);
    expect_fetch(certs->from_raw, "localhost", WFT_STATE_SUCCESS, -1);

    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    expect_fetch(certs->stranger, "localhost", WFT_STATE_SUCCESS, -1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    expect_fetch(certs->stranger, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
}

TEST_F(HttpClientTls, TrustsDirectoryOfHashedCertificates)
{
    // The CA under the name OpenSSL looks for in a directory.
    FILE *f = fopen(certs->hashed.cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(ca, nullptr);
    char name[16];
    snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    morvel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(symlink(certs->hashed.cert.c_str(), (dir / name).c_str()), 0);

    expect_fetch(certs->from_hashed, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
    EXPECT_TRUE(WFGlobal::set_ssl_client_ca(nullptr, dir.path().c_str()));
    expect_fetch(certs->from_hashed, "localhost", WFT_STATE_SUCCESS, -1);
}

TEST_F(HttpClientTls, RefusesCaThatCannotBeLoaded)
{
    const std::string good = certs->refused.cert;
    const std::string missing = certs->refused.dir + "/missing.pem";
    // A file without a certificate in it.
    const std::string not_pem = certs->refused.dir + "/not-a-certificate.txt";
    FILE *f = fopen(not_pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("no certificate here\n", f);
    fclose(f);
    struct Case
    {
        const char *name;
        const char *file;
        const char *dir;
        int sys_error; // the errno on the error queue; 0: any OpenSSL error
    };
    // clang-format off
    const Case cases[] = {
        // name                  file              dir              errno
        {"missing file",         missing.c_str(),  nullptr,         ENOENT},
        {"missing directory",    nullptr,          missing.c_str(), ENOENT},
        {"file as directory",    nullptr,          good.c_str(),    ENOTDIR},
        {"no certificate",       not_pem.c_str(),  nullptr,         0},
        {"good file, bad dir",   good.c_str(),     missing.c_str(), ENOENT},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        EXPECT_FALSE(WFGlobal::set_ssl_client_ca(c.file, c.dir));
        unsigned long e = ERR_peek_error();
        EXPECT_NE(e, 0u);
        if (c.sys_error) {
            EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_SYS);
            EXPECT_EQ(ERR_GET_REASON(e), c.sys_error);
        }
    }
    ERR_clear_error();
    EXPECT_FALSE(WFGlobal::set_ssl_client_ca(nullptr, nullptr));
    unlink(not_pem.c_str());
    // Nothing of that was trusted, the CA file of the last case included.
    expect_fetch(certs->from_refused, "localhost", WFT_STATE_SSL_ERROR, SSL_AD_UNKNOWN_CA);
}

TEST_F(HttpClientTls, MatchesNamesAsCertificatesWriteThem)
{
    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(certs->names.cert.c_str(), nullptr));
    struct Case
    {
        const char *san;  // the peer's certificate
        const char *host; // the name the client asks for
        bool ip;
        bool accepted;
        const char *sni; // what the peer sees of it
    };
    // clang-format off
    const Case cases[] = {
        // san                           host                ip     accepted sni
        {"DNS:*.example.com",            "www.example.com",  false, true,    "www.example.com"},
        {"DNS:*.example.com",            "a.b.example.com",  false, false,   "a.b.example.com"},
        {"DNS:w*.example.com",           "www.example.com",  false, false,   "www.example.com"},
        {"DNS:www.example.com",          "WWW.Example.COM",  false, true,    "WWW.Example.COM"},
        {"DNS:www.example.com",          "www.example.com.", false, true,    "www.example.com"},
        {"DNS:www.example.com",          "example.com",      false, false,   "example.com"},
        {"IP:fe80::1",                   "fe80::1%lo",       true,  true,    ""},
        {"IP:fe80::1",                   "fe80::2%lo",       true,  false,   ""},
        {"DNS:fe80::1",                  "fe80::1",          true,  false,   ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.san) + " for " + c.host);
        Leaf leaf;
        ASSERT_TRUE(certs->names.issue("peer", c.san, leaf));
        TestPeer peer(answer, leaf.cert, leaf.key);
        EXPECT_EQ(handshake_as(peer, c.host, c.ip),
                  c.accepted ? WFT_STATE_SUCCESS : WFT_STATE_SSL_ERROR);
        ASSERT_TRUE(peer.wait_tls_accepts(1, 5000));
        std::vector<TestPeer::TlsAccept> accepts = peer.tls_accepts();
        ASSERT_EQ(accepts.size(), 1u);
        EXPECT_EQ(accepts[0].done, c.accepted);
        EXPECT_EQ(accepts[0].server_name, c.sni);
    }
}

TEST_F(HttpClientTls, CloseDelimitedBodyEndsOnlyAtCloseNotify)
{
    // Bodies over several TLS records, so that a FIN alone could cut one
    // at any record boundary.
    const std::string body(40000, 'b');
    const std::string unnotified =
        "truncated response: the TLS peer closed the connection without close_notify inside "
        "its body";
    struct Case
    {
        const char *name;
        std::string sent;
        bool notify;        // close_notify before the FIN
        std::string detail; // "" for a success with the whole body
    };
    // clang-format off
    const Case cases[] = {
        // name                         what the peer sends before it ends                                notify detail
        {"close-delimited, notified",   "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n" + body,                         true,  ""},
        {"close-delimited 1.0, FIN",    "HTTP/1.0 200 OK\r\n\r\n" + body,                                 false, unnotified},
        {"close-delimited 1.1, FIN",    "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n" + body,                         false, unnotified},
        {"whole length body, FIN",      TestPeer::response(200, body, "Connection: close\r\n"),           false, ""},
        {"whole chunked body, FIN",     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9c40\r\n" +
                                        body + "\r\n0\r\n\r\n",                                           false, ""},
        {"short length body, FIN",      "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + body,        false, unnotified},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer(
            [&c](const Request&, Connection& conn) {
                conn.send(c.sent);
                if (c.notify)
                    conn.close();
                else
                    conn.close_without_notify();
            },
            certs->from_system.cert, certs->from_system.key);
        Outcome o = Fetch(url("localhost", peer)).run();
        if (c.detail.empty()) {
            EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
            EXPECT_EQ(o.error, 0);
        } else {
            EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
            EXPECT_EQ(o.error, ECONNRESET);
        }
        EXPECT_EQ(o.detail, c.detail);
        // Every byte after the header, as sent (chunks keep their framing),
        // and readable on a failure too.
        std::string sent_body = c.sent.substr(c.sent.find("\r\n\r\n") + 4);
        EXPECT_EQ(o.body.size(), sent_body.size());
        EXPECT_TRUE(o.body == sent_body);
    }
}

TEST_F(HttpClientTls, IdleConnectionClosedWithoutNotifyIsNoFailure)
{
    // A keep-alive peer that ends its first connection by a FIN without
    // close_notify: right after the first reply (the connection idles in
    // the pool meanwhile), or when the second request arrives on it (the
    // client finds it stale when it reads). Either way the second fetch
    // goes on a new connection and succeeds.
    for (bool after_reply : {true, false}) {
        SCOPED_TRACE(after_reply ? "after its reply" : "at the next request");
        TestPeer peer(
            [after_reply](const Request& req, Connection& conn) {
                if (req.connection == 0 && req.index == 1) {
                    conn.close_without_notify();
                    return;
                }
                conn.send(TestPeer::response(200, "reply " + std::to_string(req.connection)));
                if (after_reply && req.connection == 0)
                    conn.close_without_notify();
            },
            certs->from_system.cert, certs->from_system.key);
        Outcome first = Fetch(url("localhost", peer)).run();
        EXPECT_EQ(first.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(first.body, "reply 0");
        Outcome second = Fetch(url("localhost", peer)).run();
        EXPECT_EQ(second.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(second.detail, "");
        EXPECT_EQ(second.body, "reply 1");
        EXPECT_EQ(peer.connections(), 2);
    }
}
