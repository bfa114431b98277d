#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

// A self-signed certificate (EC P-256, valid for a day, subject CN=cn) and
// its private key, as PEM files in a new temporary directory that goes away
// with the object. ok is false when openssl could not make them.
struct TempCert
{
    explicit TempCert(const std::string& cn = "localhost")
    {
        char tmpl[] = "/tmp/morvel-cert-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -days 1 -subj /CN=" +
                          cn + " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        ok = system(cmd.c_str()) == 0;
    }

    ~TempCert()
    {
        if (dir.empty())
            return;
        unlink(cert.c_str());
        unlink(key.c_str());
        rmdir(dir.c_str());
    }

    TempCert(const TempCert&) = delete;
    TempCert& operator=(const TempCert&) = delete;

    std::string dir, cert, key;
    bool ok = false;
};
