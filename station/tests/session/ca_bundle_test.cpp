// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Reading the CA bundle into the trusted roots: every certificate of the PEM text is
// trusted, whatever unreadable or foreign blocks stand around it.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "station/tests/test_pki.hpp"
#include "station/tls.hpp"

using namespace station;

namespace {

TEST(CABundle, EveryReadableCertificateIsTrusted) {
    auto ca = testpki::makeCA("Bundle CA");
    auto other = testpki::makeCA("Other CA");
    // Signed by `ca` alone, so the leaf verifies only if that certificate was picked up from
    // behind whatever precedes it in the bundle.
    auto server = testpki::issueServerCert(ca, {"reflector.test"}, {});
    // The two bad blocks fail at different stages: this one is not base64 at all, while the next
    // decodes but holds no complete certificate.
    const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string badDER = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string key = testpki::makeKey();
    struct Case {
        const char* name;
        std::string bundle;
    } cases[] = {
        {"alone", ca.certPem},
        {"after another root", other.certPem + ca.certPem},
        {"after bad base64", badBase64 + ca.certPem},
        {"after bad DER", badDER + ca.certPem},
        {"between bad blocks", badDER + other.certPem + badBase64 + ca.certPem + badDER},
        {"after a key", key + ca.certPem},
    };
    // The BIO reads straight from certPem without copying, so the string has to outlive it. The
    // parsed certificate is independent of the BIO, which can be freed at once.
    BIO* b = BIO_new_mem_buf(server.certPem.data(), int(server.certPem.size()));
    X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(leaf, nullptr);
    for (const auto& c : cases) {
        auto cfg = tlsConfig("reflector.test", c.bundle, false, nullptr);
        EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().text();
        // Moves on instead of asserting, so that the remaining bundles are tried and the leaf is
        // still freed after the loop.
        if (!cfg) continue;
        auto s = verifyPeer("reflector.test", (*cfg)->roots.get(), leaf, nullptr);
        EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    }
    X509_free(leaf);
}

TEST(CABundle, NoReadableCertificateIsRefused) {
    for (const std::string& bundle :
         {std::string(), std::string("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"),
          testpki::makeKey(), std::string("-----BEGIN CERTIFICATE-----\nMIIB\n")}) {
        auto cfg = tlsConfig("reflector.test", bundle, false, nullptr);
        ASSERT_FALSE(cfg.has_value()) << bundle;
        EXPECT_EQ(cfg.error().text(), "ca bundle");
    }
}

}  // namespace
