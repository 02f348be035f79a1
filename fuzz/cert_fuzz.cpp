// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Certificate, key and CA-bundle loading and checks on arbitrary PEM bytes. Input: byte
// 0 chooses the bundle's signature (bit 0: a genuine one by the test CA) and which of
// the fixed files complete the pair (bit 1: the test client's certificate; bit 2: its
// key), then up to three pieces (16-bit length and bytes; the last takes the rest):
// A (certificate / bundle), B (key / signature), C (a reflector host name).
// Properties:
// - a loaded certificate writes out to PEM and loads back equal; a loaded key is RSA;
// - a pair loads only when key and certificate match and the name is the callsign,
//   and its DER bytes parse back to the same certificate;
// - a bundle verifies under the genuine signature, and never after a bit flip or
//   under a signature of other bytes;
// - a CA bundle is taken when some certificate in it parses, and whatever else it
//   holds, the test CA added before or after it still makes the test reflector's
//   certificate valid for its names.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_station.hpp"
#include "station/cert.hpp"
#include "station/tests/test_pki.hpp"
#include "station/tls.hpp"

using namespace station;
using fuzzing::check;
namespace fs = std::filesystem;

namespace {

struct Fixed {
    testpki::Issued ca;
    testpki::Issued server;  // for reflector.example and 127.0.0.1
    std::string clientKey;
    std::string clientCert;  // CN Q0FUZ, for clientKey
    X509Ptr serverCert;
    std::string dir;
};
Fixed* gFixed;

X509Ptr parsePem(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return x;
}

std::string toPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

void put(const fs::path& p, std::string_view bytes) {
    auto s = writeMode(p, bytes, 0600);
    check(s.has_value(), "cannot write a file");
}

struct Pieces {
    std::string a, b, c;
};
Pieces split(const uint8_t* d, size_t n) {
    Pieces p;
    std::string* out[] = {&p.a, &p.b, &p.c};
    size_t i = 0;
    for (int k = 0; k < 3 && i < n; ++k) {
        size_t len = n - i;
        if (k < 2 && n - i >= 2) {
            len = std::min<size_t>(size_t(d[i] << 8 | d[i + 1]), n - i - 2);
            i += 2;
        }
        out[k]->assign(reinterpret_cast<const char*>(d + i), len);
        i += len;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gFixed = new Fixed;
    gFixed->ca = testpki::makeCA("Fuzz Root");
    gFixed->server = testpki::issueServerCert(gFixed->ca, {"reflector.example"}, {"127.0.0.1"});
    gFixed->clientKey = testpki::makeKey();
    gFixed->clientCert = testpki::issueClientCert(gFixed->ca, testpki::makeCSR(gFixed->clientKey, "Q0FUZ"), "Q0FUZ");
    gFixed->serverCert = parsePem(gFixed->server.certPem);
    gFixed->dir = fuzzing::workDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    Pieces in = split(data + 1, size - 1);
    const Fixed& fx = *gFixed;
    const fs::path certFile = fs::path(fx.dir) / "cert.pem";
    const fs::path keyFile = fs::path(fx.dir) / "key.pem";

    // Certificate and key loading.
    put(certFile, in.a);
    if (auto c = loadCert(certFile)) {
        put(certFile, toPem(c->get()));
        auto again = loadCert(certFile);
        check(again && X509_cmp(again->get(), c->get()) == 0, "a certificate does not load back equal");
    }
    put(keyFile, in.b);
    if (auto k = loadKey(keyFile)) check(EVP_PKEY_get_base_id(k->get()) == EVP_PKEY_RSA, "a key that is not RSA");

    // The pair, with either side fuzzed or fixed.
    put(certFile, (flags & 2) ? fx.clientCert : in.a);
    put(keyFile, (flags & 4) ? fx.clientKey : in.b);
    const std::string call = (flags & 6) == 6 ? "Q0FUZ" : in.c;
    auto pair = loadPair(certFile, keyFile, call);
    check(pair.have() == pair.fatal.ok(), "a pair both loaded and refused");
    if (pair.have()) {
        const ClientIdentity& id = *pair.identity;
        check(EVP_PKEY_eq(X509_get0_pubkey(id.cert.get()), id.key.get()) == 1, "a pair whose key does not match");
        const unsigned char* p = id.certDER.data();
        X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(id.certDER.size())));
        check(back && X509_cmp(back.get(), id.cert.get()) == 0, "the pair's DER is not its certificate");
        X509_NAME* name = X509_get_subject_name(id.cert.get());
        check(X509_NAME_get_index_by_NID(name, NID_commonName, -1) >= 0, "a pair without a common name");
    }
    if ((flags & 6) == 6) check(pair.have(), "the test client's pair was refused");

    // The signed CA bundle.
    if (flags & 1) {
        auto sig = testpki::signSHA256(fx.ca.keyPem, in.a);
        check(verifyCABundle(in.a, sig, fx.ca.certPem).has_value(), "a genuinely signed bundle was refused");
        if (!in.a.empty()) {
            std::string flipped = in.a;
            const size_t bit = (in.c.empty() ? 0 : uint8_t(in.c[0])) % (flipped.size() * 8);
            flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
            check(!verifyCABundle(flipped, sig, fx.ca.certPem).has_value(), "a changed bundle verified");
        }
        check(!verifyCABundle(in.a + "x", sig, fx.ca.certPem).has_value(), "a longer bundle verified");
    } else {
        std::span<const uint8_t> sig(reinterpret_cast<const uint8_t*>(in.b.data()), in.b.size());
        (void)verifyCABundle(in.a, sig, in.c);
        (void)verifyCABundle(in.a, sig, fx.ca.certPem);
    }

    // The CA bundle as the trust roots of TLS.
    auto cfg = tlsConfig("reflector.example", in.a, false, nullptr);
    check(!parsePem(in.a) || cfg.has_value(), "a bundle with a readable first certificate was refused");
    if (X509Ptr leaf = parsePem(in.b); cfg && leaf) {
        (void)verifyPeer(in.c, cfg->get()->roots.get(), leaf.get(), nullptr);
    }
    // The test CA before the bytes, and after them (an end line first closes any block
    // they leave open, which would otherwise run into the CA's own block).
    for (const std::string& bundle : {fx.ca.certPem + in.a, in.a + "\n-----END CERTIFICATE-----\n" + fx.ca.certPem}) {
        auto mixed = tlsConfig(in.c, bundle, false, nullptr);
        check(mixed.has_value(), "a bundle holding the test CA was refused");
        for (const char* host : {"reflector.example", "127.0.0.1"}) {
            auto v = verifyPeer(host, mixed->get()->roots.get(), fx.serverCert.get(), nullptr);
            check(v.has_value(), "other bytes in the bundle broke the trust of its CA");
        }
    }
    return 0;
}
