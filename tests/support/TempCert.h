#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "TempDir.h"

// A self-signed certificate (EC P-256, valid for a day, subject CN=cn) and
// its private key, as PEM files in a new temporary directory that goes away
// with the object (TempDir). ok is false when openssl could not make them.
struct TempCert
{
    explicit TempCert(const std::string& cn = "localhost")
    {
        if (!tmp_.ok())
            return;
        dir = tmp_.path();
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -days 1 -subj /CN=" +
                          cn + " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        ok = system(cmd.c_str()) == 0;
    }

    TempCert(const TempCert&) = delete;
    TempCert& operator=(const TempCert&) = delete;

    std::string dir, cert, key;
    bool ok = false;

private:
    morvel_test::TempDir tmp_;
};

// A throwaway certificate authority, made with OpenSSL's API in a new
// temporary directory that goes away with the object (with every file
// issued into it): an EC P-256 key and a self-signed CA certificate (cert,
// PEM) whose subject names the directory, so that no two are alike. ok is
// false when any of it could not be made.
class TempCa
{
public:
    // A certificate and its private key, PEM files in the CA's directory.
    struct Leaf
    {
        std::string cert, key;
    };

    TempCa()
    {
        if (!tmp_.ok())
            return;
        dir = tmp_.path();
        cert = dir + "/ca.pem";
        key_ = make_key();
        if (!key_)
            return;
        ca_ = new_cert("morvel test CA " + dir.substr(dir.rfind('/') + 1), key_, 0, 2);
        ok = ca_ && add_ext(ca_, ca_, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(ca_, ca_, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(ca_, ca_, NID_subject_key_identifier, "hash") &&
             X509_sign(ca_, key_, EVP_sha256()) > 0 && write_cert(cert, ca_);
    }

    ~TempCa()
    {
        X509_free(ca_);
        EVP_PKEY_free(key_);
    }

    TempCa(const TempCa&) = delete;
    TempCa& operator=(const TempCa&) = delete;

    // A server certificate with subject CN=name and the subjectAltName
    // entries san (OpenSSL's form: "DNS:localhost,IP:127.0.0.1"; empty for
    // none), signed by this CA, or by its own key when self_signed. Valid
    // from a day ago for two days, or, when expired, from two days ago to
    // one day ago. Files <name>-<n>-cert.pem and -key.pem.
    bool issue(const std::string& name, const std::string& san, Leaf& out, bool expired = false,
               bool self_signed = false)
    {
        if (!ok)
            return false;
        std::string base = dir + "/" + name + "-" + std::to_string(issued_++);
        out.cert = base + "-cert.pem";
        out.key = base + "-key.pem";
        EVP_PKEY *key = make_key();
        X509 *leaf = key ? new_cert(name, key, expired ? -2 : -1, expired ? -1 : 2) : nullptr;
        X509 *issuer = self_signed ? leaf : ca_;
        EVP_PKEY *signer = self_signed ? key : key_;
        if (leaf && !self_signed)
            X509_set_issuer_name(leaf, X509_get_subject_name(ca_));
        bool made = leaf && add_ext(leaf, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                    add_ext(leaf, issuer, NID_ext_key_usage, "serverAuth") &&
                    (san.empty() || add_ext(leaf, issuer, NID_subject_alt_name, san.c_str())) &&
                    X509_sign(leaf, signer, EVP_sha256()) > 0 && write_cert(out.cert, leaf) &&
                    write_key(out.key, key);
        X509_free(leaf);
        EVP_PKEY_free(key);
        return made;
    }

    std::string dir, cert;
    bool ok = false;

private:
    static EVP_PKEY *make_key()
    {
        EVP_PKEY *key = nullptr;
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        if (pctx && EVP_PKEY_keygen_init(pctx) > 0 &&
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pctx, NID_X9_62_prime256v1) > 0)
            EVP_PKEY_keygen(pctx, &key);
        EVP_PKEY_CTX_free(pctx);
        return key;
    }

    // Version 3, a random serial, subject and issuer CN=cn, valid from
    // from_days to to_days (days from now).
    X509 *new_cert(const std::string& cn, EVP_PKEY *key, long from_days, long to_days)
    {
        X509 *x = X509_new();
        X509_NAME *subject = X509_NAME_new();
        BIGNUM *serial = BN_new();
        bool made = x && subject && serial && X509_set_version(x, 2) &&
                    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) &&
                    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                               (const unsigned char *)cn.c_str(), -1, -1, 0) &&
                    X509_set_subject_name(x, subject) && X509_set_issuer_name(x, subject) &&
                    X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400) &&
                    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400) &&
                    X509_set_pubkey(x, key);
        BN_free(serial);
        X509_NAME_free(subject);
        if (!made) {
            X509_free(x);
            return nullptr;
        }
        return x;
    }

    static bool add_ext(X509 *x, X509 *issuer, int nid, const char *value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        bool added = ext && X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        return added;
    }

    bool write_cert(const std::string& path, X509 *x)
    {
        FILE *f = fopen(path.c_str(), "w");
        bool written = f && PEM_write_X509(f, x);
        return f && fclose(f) == 0 && written;
    }

    bool write_key(const std::string& path, EVP_PKEY *key)
    {
        FILE *f = fopen(path.c_str(), "w");
        bool written = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        return f && fclose(f) == 0 && written;
    }

    EVP_PKEY *key_ = nullptr;
    X509 *ca_ = nullptr;
    int issued_ = 0;
    morvel_test::TempDir tmp_;
};
