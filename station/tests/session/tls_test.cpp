// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The reflector-certificate check that replaces the TLS library's own.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "station/tests/test_pki.hpp"
#include "station/tls.hpp"

using namespace station;

namespace {

// Checks the certificate rules without a handshake: certificates are made on the fly, and check()
// passes them to tlsConfig and then verifyPeer as a handshake would. The CA text becomes the
// configured roots, while the leaf and intermediates are parsed separately, as if sent by the
// peer. The tests keep two kinds of failure apart: a wrong host must report errHostMismatch, a bad
// chain, usage or date must not.
X509* parse(const std::string& pem) {
    // The BIO reads pem in place, so the text must outlive it. The parsed certificate holds its
    // own data and belongs to the caller.
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

errors::Status check(const std::string& caPem, const std::string& leafPem, const std::string& host,
                     const std::vector<std::string>& intermediates = {}) {
    auto cfg = tlsConfig(host, caPem, false, nullptr);
    // A refused bundle comes back as an ordinary failed Status, so a caller expecting failure must
    // also look at which error it got.
    if (!cfg) return std::unexpected(cfg.error());
    X509* leaf = parse(leafPem);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The push hands over the parsed certificate without adding a reference, so sk_X509_pop_free
    // below releases the stack and its contents together. The leaf is not in the stack and is
    // freed on its own.
    for (auto& p : intermediates) sk_X509_push(chain, parse(p));
    auto s = verifyPeer(host, (*cfg)->roots.get(), leaf, reinterpret_cast<STACK_OF_X509*>(chain));
    sk_X509_pop_free(chain, X509_free);
    X509_free(leaf);
    return s;
}

}  // namespace

TEST(VerifyPeer, HostNameAndAddressRules) {
    auto ca = testpki::makeCA("Test Reflector CA");
    auto named = testpki::issueServerCert(ca, {"reflector.test", "*.wild.test"}, {});
    auto byIP = testpki::issueServerCert(ca, {}, {"127.0.0.1", "::1"});
    auto ipAsName = testpki::issueServerCert(ca, {"127.0.0.1"}, {});
    // The host only in the subject's common name, no alternative names at all.
    auto nameInCN = testpki::issueServerCert(ca, {}, {}, std::chrono::hours(24), {"serverAuth"}, "reflector.test");
    auto ipInCN = testpki::issueServerCert(ca, {}, {}, std::chrono::hours(24), {"serverAuth"}, "127.0.0.1");
    struct Case {
        const testpki::Issued* leaf;
        std::string host;
        bool ok;
    } cases[] = {
        {&named, "reflector.test", true},     {&named, "reflector.test.", true},
        {&named, "reflector.test..", false},  {&named, "other.test", false},
        {&named, "a.wild.test", true},        {&named, "b.a.wild.test", false},
        {&byIP, "127.0.0.1", true},           {&byIP, "::1", true},
        {&byIP, "127.0.0.2", false},          {&ipAsName, "127.0.0.1", false},
        {&nameInCN, "reflector.test", false}, {&ipInCN, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto s = check(ca.certPem, c.leaf->certPem, c.host);
        EXPECT_EQ(bool(s), c.ok) << c.host << (s ? "" : ": " + s.error().text());
        if (!s) {
            EXPECT_TRUE(s.error().Is(errHostMismatch())) << c.host << ": " << s.error().text();
        }
    }
}

TEST(VerifyPeer, ChainUsageAndValidity) {
    auto ca = testpki::makeCA("Test Reflector CA");
    auto other = testpki::makeCA("Someone Else");
    auto inter = testpki::makeCA("Intermediate", testpki::KeyKind::RSA, &ca);
    auto viaInter = testpki::issueServerCert(inter, {"reflector.test"}, {});
    auto foreign = testpki::issueServerCert(other, {"reflector.test"}, {});
    auto clientOnly = testpki::issueServerCert(ca, {"reflector.test"}, {}, std::chrono::hours(24), {"clientAuth"});
    auto expired = testpki::issueServerCert(ca, {"reflector.test"}, {}, std::chrono::seconds(-3600));

    // The same leaf passes once its intermediate is supplied, which pins the first failure below
    // on the missing link.
    EXPECT_TRUE(check(ca.certPem, viaInter.certPem, "reflector.test", {inter.certPem}));
    struct Case {
        const char* name;
        errors::Status s;
    } failing[] = {
        {"intermediate missing", check(ca.certPem, viaInter.certPem, "reflector.test")},
        {"other CA", check(ca.certPem, foreign.certPem, "reflector.test")},
        {"client-auth only", check(ca.certPem, clientOnly.certPem, "reflector.test")},
        {"expired", check(ca.certPem, expired.certPem, "reflector.test")},
    };
    for (auto& c : failing) {
        ASSERT_FALSE(c.s) << c.name;
        // The host is right in each case, so a mismatch here would mean the chain fault was
        // reported as the wrong error.
        EXPECT_FALSE(c.s.error().Is(errHostMismatch())) << c.name;
    }
    // Roots and chain are null too, so the absent leaf has to be noticed before either is needed.
    auto none = verifyPeer("reflector.test", nullptr, nullptr, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no peer certificate");
}

// Every certificate of ca.pem is a trust anchor, an issuing intermediate included: the
// chain ends at the first certificate found in the bundle.
TEST(VerifyPeer, EveryBundleCertificateIsARoot) {
    auto ca = testpki::makeCA("Test Reflector CA", testpki::KeyKind::EC);
    auto inter = testpki::makeCA("Intermediate", testpki::KeyKind::EC, &ca);
    auto other = testpki::makeCA("Someone Else", testpki::KeyKind::EC);
    auto viaInter = testpki::issueServerCert(inter, {"reflector.test"}, {});
    // Signed by the intermediate that the bundle trusts directly, to show that a short chain still
    // has its dates checked.
    auto expired = testpki::issueServerCert(inter, {"reflector.test"}, {}, std::chrono::seconds(-3600));
    struct Case {
        const char* name;
        std::string bundle;
        const testpki::Issued* leaf;
        bool ok;
    } cases[] = {
        {"intermediate alone", inter.certPem, &viaInter, true},
        {"intermediate and another root", other.certPem + inter.certPem, &viaInter, true},
        {"root alone, intermediate not sent", ca.certPem, &viaInter, false},
        {"unrelated root", other.certPem, &viaInter, false},
        {"intermediate alone, expired leaf", inter.certPem, &expired, false},
    };
    for (const auto& c : cases) {
        // No intermediates are passed, so the leaf's issuer can be found only in the bundle.
        auto s = check(c.bundle, c.leaf->certPem, "reflector.test");
        EXPECT_EQ(bool(s), c.ok) << c.name << (s ? "" : ": " + s.error().text());
    }
}

// The refusal comes from tlsConfig itself, before there is a peer to verify.
TEST(TlsConfig, BundleWithoutCertificatesIsRefused) {
    auto c = tlsConfig("127.0.0.1", "not a pem", false, nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "ca bundle");
}
