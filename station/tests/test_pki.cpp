// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tests/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testpki {

namespace {

// The free function is a template argument, so the smart pointers below need not store a function
// pointer.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure
// does not pick them up. With an empty queue the text stays "no detail".
[[noreturn]] void fail(const char* what) {
    char buf[256] = "no detail";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(std::string("test pki: ") + what + ": " + buf);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Empty s gives a growable BIO to write into. Otherwise the BIO reads straight from the caller's
// text without a copy, so that text must outlive it.
Bio memBio(std::string_view s = {}) {
    Bio b(s.empty() ? BIO_new(BIO_s_mem()) : BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
    check(b != nullptr, "bio");
    return b;
}

// p points into the BIO's own buffer, so the bytes are copied out before the caller frees the BIO.
std::string bioString(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

Key generate(KeyKind kind) {
    Key k(kind == KeyKind::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    check(k != nullptr, "generate key");
    return k;
}

std::string keyPem(EVP_PKEY* k) {
    Bio b = memBio();
    check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "encode key");
    return bioString(b.get());
}

Key readKey(const std::string& pem) {
    Bio b = memBio(pem);
    Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    check(k != nullptr, "read key");
    return k;
}

Cert readCert(const std::string& pem) {
    Bio b = memBio(pem);
    Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    check(c != nullptr, "read certificate");
    return c;
}

std::string certPem(X509* c) {
    Bio b = memBio();
    check(PEM_write_bio_X509(b.get(), c) == 1, "encode certificate");
    return bioString(b.get());
}

// The context lets OpenSSL derive values from the two certificates: "hash" is computed from cert's
// public key, which must be set by then, and "keyid:always" copies the issuer's subject key
// identifier and fails when it has none.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still has to be freed here.
    check(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

// A certificate for pub with subject CN, valid from an hour ago for validity (or
// expired already when validity is negative), ready for extensions and signing.
Cert newCert(EVP_PKEY* pub, const std::string& cn, std::chrono::seconds validity) {
    Cert c(X509_new());
    check(c != nullptr, "new certificate");
    check(X509_set_version(c.get(), X509_VERSION_3) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit clear the serial fits 16 bytes in DER; a first byte of 0x80 would need a
    // zero byte in front to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())) != nullptr, "serial");
    BN_free(bn);
    // A validity of 86400 s runs from now - 3600 to now + 86400. One of -60 s runs from now - 3660
    // to now - 60, so the start still lies an hour before the end.
    const long secs = static_cast<long>(validity.count());
    check(X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600 + (secs < 0 ? secs : 0)) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(c.get()), secs) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(c.get());
    check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_pubkey(c.get(), pub) == 1, "public key");
    return c;
}

// For a self-signed CA, cert and issuer are the same object. X509_sign returns the signature's
// size, hence the test for more than 0.
std::string signWith(X509* cert, X509* issuer, EVP_PKEY* issuerKey) {
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign certificate");
    return certPem(cert);
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

}  // namespace

std::string makeKey(KeyKind kind, bool pkcs1) {
    Key k = generate(kind);
    if (!pkcs1) return keyPem(k.get());
    Bio b = memBio();
    check(PEM_write_bio_PrivateKey_traditional(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "encode key");
    return bioString(b.get());
}

Issued makeCA(const std::string& cn, KeyKind kind, const Issued* parent, std::chrono::seconds validity) {
    Key k = generate(kind);
    Cert c = newCert(k.get(), cn, validity);
    Cert parentCert = parent ? readCert(parent->certPem) : nullptr;
    Key parentKey = parent ? readKey(parent->keyPem) : nullptr;
    // Without a parent the new certificate is its own issuer, so the steps below serve both cases.
    X509* issuer = parent ? parentCert.get() : c.get();
    addExt(c.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    // Certificates issued under this CA copy this identifier through "keyid:always", so it cannot
    // be left out.
    addExt(c.get(), issuer, NID_subject_key_identifier, "hash");
    if (parent) addExt(c.get(), issuer, NID_authority_key_identifier, "keyid:always");
    std::string pem = signWith(c.get(), issuer, parent ? parentKey.get() : k.get());
    return Issued{std::move(pem), keyPem(k.get())};
}

std::string makeCSR(const std::string& pem, const std::string& cn) {
    Key k = readKey(pem);
    Req r(X509_REQ_new());
    check(r != nullptr, "new request");
    X509_NAME* name = X509_REQ_get_subject_name(r.get());
    check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_REQ_set_pubkey(r.get(), k.get()) == 1, "public key");
    check(X509_REQ_sign(r.get(), k.get(), EVP_sha256()) > 0, "sign request");
    Bio b = memBio();
    check(PEM_write_bio_X509_REQ(b.get(), r.get()) == 1, "encode request");
    return bioString(b.get());
}

std::string issueClientCert(const Issued& ca, const std::string& csrPem, const std::string& cn,
                            std::chrono::seconds validity) {
    Bio b = memBio(csrPem);
    Req r(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
    check(r != nullptr, "read request");
    // The key is borrowed from r, so r must live until newCert has put it into the certificate.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(r.get());
    // A signature that verifies under the request's own key shows that the requester holds the
    // private key.
    check(pub != nullptr && X509_REQ_verify(r.get(), pub) == 1, "request signature");
    Cert caCert = readCert(ca.certPem);
    Key caKey = readKey(ca.keyPem);
    Cert c = newCert(pub, cn, validity);
    addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c.get(), caCert.get(), NID_ext_key_usage, "clientAuth");
    addExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    return signWith(c.get(), caCert.get(), caKey.get());
}

Issued issueServerCert(const Issued& ca, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddrs, std::chrono::seconds validity,
                       const std::vector<std::string>& eku, const std::string& cn) {
    Key k = generate(KeyKind::RSA);
    Cert caCert = readCert(ca.certPem);
    Key caKey = readKey(ca.keyPem);
    std::string subject = !cn.empty() ? cn : dnsNames.empty() ? std::string("server") : dnsNames.front();
    Cert c = newCert(k.get(), subject, validity);
    addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // An empty list leaves the extension out altogether, which places no limit on extended usage.
    if (!eku.empty()) addExt(c.get(), caCert.get(), NID_ext_key_usage, join(eku));
    std::vector<std::string> san;
    for (const auto& d : dnsNames) san.push_back("DNS:" + d);
    for (const auto& ip : ipAddrs) san.push_back("IP:" + ip);
    if (!san.empty()) addExt(c.get(), caCert.get(), NID_subject_alt_name, join(san));
    addExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    std::string pem = signWith(c.get(), caCert.get(), caKey.get());
    return Issued{std::move(pem), keyPem(k.get())};
}

std::vector<uint8_t> signSHA256(const std::string& pem, std::string_view data) {
    Key k = readKey(pem);
    std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    check(md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, k.get()) == 1, "sign init");
    // pctx belongs to md and is not freed separately. This call fails for a key that is not RSA,
    // so an EC key ends in an exception.
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
    size_t len = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // A null buffer asks for the largest possible size; the second call signs and sets len to the
    // real length, to which sig is cut.
    check(EVP_DigestSign(md.get(), nullptr, &len, p, data.size()) == 1, "sign size");
    std::vector<uint8_t> sig(len);
    check(EVP_DigestSign(md.get(), sig.data(), &len, p, data.size()) == 1, "sign");
    sig.resize(len);
    return sig;
}

std::vector<uint8_t> certDER(const std::string& pem) {
    Cert c = readCert(pem);
    // Starting from null makes i2d_X509 allocate the buffer, which OPENSSL_free must release after
    // the copy.
    unsigned char* der = nullptr;
    const int n = i2d_X509(c.get(), &der);
    check(n > 0, "encode DER");
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

}  // namespace testpki
