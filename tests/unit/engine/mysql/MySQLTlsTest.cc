// mysqls:// against real mariadbd servers, one with a certificate from a
// throwaway CA (TempCa) for the name localhost only, one without TLS: the
// chain and the host name are verified like the HTTP client's, trust
// comes from WFGlobal's CA setting, verification can be turned off, and a
// server that offers no TLS is refused. The system trust store is an
// empty file (SSL_CERT_FILE), so that nothing else is trusted.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "MariaDbServer.h"
#include "MySQLProbe.h"
#include "TempCert.h"
#include "TempDir.h"
#include "workflow/WFGlobal.h"

using morvel_test::MariaDbServer;
using morvel_test::MySQLOutcome;
using morvel_test::run_query;
using morvel_test::TempDir;

namespace
{

std::string tls_url(const std::string& host, int port)
{
    return std::string("mysqls://") + MariaDbServer::User + ":" + MariaDbServer::PasswordInUrl +
           "@" + host + ":" + std::to_string(port) + "/" + MariaDbServer::Database;
}

void write_store(const std::string& store, const std::string& from)
{
    std::ofstream out(store, std::ios::trunc);
    if (!from.empty())
        out << std::ifstream(from).rdbuf();
}

TEST(MySQLTls, VerifiesChainAndNameAndRefusesPlainServers)
{
    TempDir dir;
    const std::string store = dir.write("store.pem", "");
    ASSERT_FALSE(store.empty());
    setenv("SSL_CERT_FILE", store.c_str(), 1);

    TempCa ca, other;
    TempCa::Leaf leaf;
    ASSERT_TRUE(ca.ok && other.ok && ca.issue("localhost", "DNS:localhost", leaf));
    MariaDbServer tls;
    ASSERT_TRUE(tls.start({"--ssl-cert=" + leaf.cert, "--ssl-key=" + leaf.key})) << tls.error();
    MariaDbServer& plain = MariaDbServer::shared();
    ASSERT_TRUE(plain.ok()) << plain.error();

    // Each step that succeeds uses a target of its own (another login
    // charset), so that none reuses a connection verified before.
    const std::string local = tls_url("localhost", tls.port());
    const std::string ip = tls_url("127.0.0.1", tls.port());
    struct Step
    {
        const char *what;
        const char *store; // the system store: "ca", "" (empty) or null (as it was)
        const char *add;   // added with set_ssl_client_ca: "ca", "other" or null
        bool verify;
        std::string url;
        int state;
        int error;
    } steps[] = {
        // what, system store, added CA, verify, url, state, error
        {"CA not trusted", "", nullptr, true, local, WFT_STATE_SSL_ERROR, 1},
        {"server without TLS", nullptr, nullptr, true, tls_url("127.0.0.1", plain.port()),
         WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_SSL_NOT_SUPPORTED},
        {"CA in the system store", "ca", nullptr, true, local, WFT_STATE_SUCCESS, 0},
        {"system store still trusted beside an added CA", nullptr, "other", true,
         local + "?character_set=latin1", WFT_STATE_SUCCESS, 0},
        {"added CA, but not issued for 127.0.0.1", "", "ca", true, ip, WFT_STATE_SSL_ERROR, 1},
        {"added CA, issued for localhost", nullptr, nullptr, true, local + "?character_set=utf8mb4",
         WFT_STATE_SUCCESS, 0},
        {"not verified", nullptr, nullptr, false, ip, WFT_STATE_SUCCESS, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.store)
            write_store(store, std::string(s.store) == "ca" ? ca.cert : "");
        if (s.add)
            WFGlobal::set_ssl_client_ca(
                std::string(s.add) == "ca" ? ca.cert.c_str() : other.cert.c_str(), nullptr);
        WFGlobal::set_ssl_client_verify(s.verify);
        MySQLOutcome o = run_query(s.url, "SHOW SESSION STATUS LIKE 'Ssl_version'");
        EXPECT_EQ(o.state, s.state) << WFGlobal::get_error_string(o.state, o.error);
        EXPECT_EQ(o.error, s.error) << WFGlobal::get_error_string(o.state, o.error);
        if (o.state == WFT_STATE_SUCCESS) {
            EXPECT_NE(o.sets.find("VAR_STRING:Ssl_version|VAR_STRING:TLSv1."), std::string::npos)
                << o.sets;
        }
    }
}

} // namespace
