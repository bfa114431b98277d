// Serving HTTPS, and fetching from an HTTPS upstream whose certificate is
// signed by a private CA.
//
//   ./tls 8443 cert.pem key.pem [ca.pem https://internal.example:9443]
//   curl --cacert cert.pem https://localhost:8443/hello   -> hello over TLS
//   curl --cacert cert.pem https://localhost:8443/up      -> the upstream's reply
#include <cstdio>
#include <cstdlib>
#include <string>

#include <morvel/core/HttpServer.h>
#include <workflow/WFGlobal.h>

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        fprintf(stderr, "usage: %s PORT CERT_PEM KEY_PEM [CA_PEM UPSTREAM_URL]\n", argv[0]);
        return 2;
    }
    unsigned short port = static_cast<unsigned short>(atoi(argv[1]));
    morvel::HttpServer server;

    server.GET("/hello", [](const morvel::HttpReq*, morvel::HttpResp* resp) {
        resp->String("hello over TLS\n");
    });

    if (argc > 5)
    {
        // Outbound TLS verifies the upstream against the system's CAs plus
        // these; configure before the first https request.
        if (!WFGlobal::set_ssl_client_ca(argv[4], nullptr))
        {
            fprintf(stderr, "cannot load CA file %s\n", argv[4]);
            return 1;
        }
        std::string upstream = argv[5];
        server.GET("/up", [upstream](const morvel::HttpReq*, morvel::HttpResp* resp) {
            resp->Http(upstream);
        });
    }

    server.ssl_accept_timeout(5000);  // a handshake must finish within 5 s
    // PEM files: the certificate chain (leaf first) and its private key.
    if (server.start(port, argv[2], argv[3]) != 0)
    {
        perror("start");  // EINVAL: unreadable or mismatched certificate/key
        return 1;
    }
    fprintf(stderr, "listening on port %u; press Enter to stop\n", server.listen_port());
    getchar();
    server.stop();
    return 0;
}
