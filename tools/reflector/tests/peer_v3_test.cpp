// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The peer's v3 login: CA information and bundle, TLS on the same connection,
// enrolment of a client certificate, the login with it, the sealed UDP registration,
// and the CA and TLS fault knobs.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tools/reflector/tests/client.hpp"

namespace {

using namespace reflector;
using namespace rtest;

// Version 3.0 up to a finished TLS handshake; returns the handshake's error ("" = up).
std::string toTLS(TcpClient& c, const Peer& peer, bool fetchBundle, const std::string& host = "localhost",
                  const std::string& certPEM = "", const std::string& keyPEM = "") {
    c.Send(kMsgVersion, Build().u16(3).u16(0).b);
    // Each step reports its own text, so a caller comparing the result with "" sees in the failure
    // message which frame was missing.
    if (!c.Expect(kMsgCAInfo)) return "no kMsgCAInfo";
    // Fetching the bundle is optional in the exchange: a client that already has it goes straight
    // to kMsgCAReady.
    if (fetchBundle) {
        c.Send(kMsgCABundleRequest);
        if (!c.Expect(kMsgCABundle)) return "no kMsgCABundle";
    }
    c.Send(kMsgCAReady);
    if (!c.Expect(kMsgStartEncryption)) return "no kMsgStartEncryption";
    // The trusted CA comes from the peer object and not from the wire, so the handshake can verify
    // the server whether or not the bundle was fetched.
    return c.StartTLS(peer.authority().bundlePEM(), host, certPEM, keyPEM);
}

// Inside TLS with a client certificate for N0CALL: answers the challenge (any digest
// goes with a certificate) and gives the client ID of the server information, 0 when
// the login did not complete.
uint16_t certLogin(TcpClient& c) {
    if (!c.Expect(kMsgChallenge)) return 0;
    c.Send(kMsgChallengeAnswer, Build().str("N0CALL").blob(Bytes(20, 0)).b);
    if (!c.Expect(kMsgLoginOK)) return 0;
    auto si = c.Expect(kMsgServerInfo);
    if (!si) return 0;
    Parse sp(si->payload);
    // Skips the leading zero; the client ID is the second number.
    sp.u16();
    return sp.u16();
}

// Builds the answer for a login where the digest counts: the callsign, then the HMAC-SHA1 of the
// challenge bytes. Parsing the blob first removes its length, which is not part of the signed
// data.
Bytes answerFor(const Frame& challenge, const std::string& callsign, const std::string& key) {
    return Build().str(callsign).blob(hmacSHA1(key, Parse(challenge.payload).blob())).b;
}

TEST(PeerV3, EnrolsAStationThenLogsItInWithItsCertificate) {
    Peer peer(baseOptions());
    ASSERT_TRUE(peer.Start());
    const std::string bundle = peer.authority().bundlePEM();

    // Enrolment: no CA bundle and no certificate yet.
    TcpClient c(peer.port());
    c.Send(kMsgVersion, Build().u16(3).u16(0).b);
    auto info = c.Expect(kMsgCAInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payload, Build().u16(0).blob(sha256(bundle)).b);

    c.Send(kMsgCABundleRequest);
    auto b = c.Expect(kMsgCABundle);
    ASSERT_TRUE(b);
    Parse bp(b->payload);
    std::string gotBundle = bp.str();
    Bytes sig = bp.blob();
    std::string signer = bp.str();
    EXPECT_TRUE(bp.end());
    EXPECT_EQ(gotBundle, bundle);
    EXPECT_TRUE(signatureOK(gotBundle, sig, signer));

    c.Send(kMsgCAReady);
    ASSERT_TRUE(c.Expect(kMsgStartEncryption));
    ASSERT_EQ(c.StartTLS(bundle, "localhost"), "");
    auto ch = c.Expect(kMsgChallenge);
    ASSERT_TRUE(ch);
    EXPECT_EQ(Parse(ch->payload).blob().size(), 20u);
    c.Send(kMsgChallengeAnswer, answerFor(*ch, "N0CALL", "secret"));
    ASSERT_TRUE(c.Expect(kMsgLoginOK));
    ASSERT_TRUE(c.Expect(kMsgCSRRequest));

    KeyAndCSR kc = makeCSR("N0CALL");
    c.Send(kMsgCSR, Build().str(kc.csrPEM).b);
    auto cf = c.Expect(kMsgCertificate);
    ASSERT_TRUE(cf);
    std::string cert = Parse(cf->payload).str();
    X509* x = readCert(cert);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(commonName(x), "N0CALL");
    X509_free(x);
    EXPECT_TRUE(verifies(cert, bundle, X509_PURPOSE_SSL_CLIENT));
    EXPECT_FALSE(verifies(cert, bundle, X509_PURPOSE_SSL_SERVER));  // clientAuth only
    EXPECT_EQ(peer.Snapshot().issued, std::vector<std::string>{cert});

    // Login with the certificate: the bundle is known, the digest is not checked.
    TcpClient d(peer.port());
    ASSERT_EQ(toTLS(d, peer, false, "127.0.0.1", cert, kc.keyPEM), "");
    uint16_t id = certLogin(d);
    ASSERT_NE(id, 0);

    Bytes prefix{1, 2, 3, 4, 5, 6};
    Bytes key(16, 0x42);
    d.Send(kMsgIdentity, Build().blob(prefix).blob(key).str(R"({"sw":"orvalink","machineArch":"x86_64"})").b);
    ASSERT_TRUE(d.Expect(kMsgUDPReady));

    UdpClient u(peer.port());
    u.Send(registration(key, prefix, id));
    auto ack = u.Recv();
    ASSERT_TRUE(ack);
    auto opened = openFromReflector(key, prefix, *ack);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, kUDPHeartbeat);
    EXPECT_EQ(ack->size(), 14u);  // counter, tag, type

    d.Send(kMsgSelectTalkGroup, Build().u32(4000).b);
    ASSERT_TRUE(peer.WaitFor(
        [&](const Record& r) {
            for (const auto& s : r.logins())
                if (s.clientID == id) return s.clientCert && s.udpRegistered && s.talkGroup == 4000;
            return false;
        },
        2s));
}

TEST(PeerV3, SealedDatagramsAreOpenedOnceAndOnlyWithTheRightKey) {
    Options o = baseOptions();
    o.kUDPHeartbeat = 0ms;
    Peer peer(o);
    ASSERT_TRUE(peer.Start());
    KeyAndCSR kc = makeCSR("N0CALL");
    std::string cert = *testAuthority().Issue(kc.csrPEM, "N0CALL");
    TcpClient c(peer.port());
    ASSERT_EQ(toTLS(c, peer, false, "localhost", cert, kc.keyPEM), "");
    uint16_t id = certLogin(c);
    ASSERT_NE(id, 0);
    Bytes prefix{9, 8, 7, 6, 5, 4}, key(16, 0x17);
    c.Send(kMsgIdentity, Build().blob(prefix).blob(key).str("{}").b);
    ASSERT_TRUE(c.Expect(kMsgUDPReady));
    UdpClient u(peer.port());
    Bytes wrongKey(16, 0x18);
    u.Send(registration(wrongKey, prefix, id));  // not answered
    EXPECT_FALSE(u.Recv(200ms));
    u.Send(registration(key, prefix, id));
    auto ack = u.Recv();
    ASSERT_TRUE(ack);
    ASSERT_TRUE(openFromReflector(key, prefix, *ack));

    Bytes voice = voicePayload({0xde, 0xad});
    Bytes good = sealedDatagram(key, prefix, id, 1, kUDPVoice, voice);
    Bytes tampered = good;
    tampered.back() ^= 1;
    u.Send(tampered);
    u.Send(good);
    u.Send(good);  // replay
    u.Send(sealedDatagram(key, prefix, id, 5, kUDPHeartbeat));
    ASSERT_TRUE(peer.WaitFor([](const Record& r) { return r.datagrams.size() >= 6; }, 2s));
    Record r = peer.Snapshot();
    std::vector<bool> accepted;
    for (const auto& d : r.datagrams) accepted.push_back(d.accepted);
    EXPECT_EQ(accepted, (std::vector<bool>{false, true, false, true, false, true}));
    EXPECT_EQ(r.datagrams[3].type, kUDPVoice);
    EXPECT_EQ(r.datagrams[3].payload, voice);
    EXPECT_TRUE(r.datagrams[3].sealed);
    EXPECT_EQ(r.datagrams[5].type, kUDPHeartbeat);
}

// One fault of the CA or TLS stage. The check is also given the peer, since several rows compare
// with its authority or look into its record.
struct FaultCase {
    const char* name;
    std::function<void(Options&)> set;
    std::function<void(Peer&, TcpClient&)> check;
};

TEST(PeerV3, CAAndTLSFaultKnobs) {
    const FaultCase cases[] = {
        {"one byte after the kMsgCAInfo digest", [](Options& o) { o.trailingCAInfo = true; },
         [](Peer& p, TcpClient& c) {
             c.Send(kMsgVersion, Build().u16(3).u16(0).b);
             auto f = c.Expect(kMsgCAInfo);
             ASSERT_TRUE(f);
             Bytes want = Build().u16(0).blob(p.authority().bundleDigest()).b;
             want.push_back(0);
             EXPECT_EQ(f->payload, want);
         }},
        {"one byte after the kMsgCABundle signing certificate", [](Options& o) { o.trailingCABundle = true; },
         [](Peer& p, TcpClient& c) {
             c.Send(kMsgVersion, Build().u16(3).u16(0).b);
             ASSERT_TRUE(c.Expect(kMsgCAInfo));
             c.Send(kMsgCABundleRequest);
             auto f = c.Expect(kMsgCABundle);
             ASSERT_TRUE(f);
             Parse bp(f->payload);
             EXPECT_EQ(bp.str(), p.authority().bundlePEM());
             bp.blob(), bp.str();
             EXPECT_TRUE(bp.ok);
             EXPECT_EQ(bp.at + 1, f->payload.size());
         }},
        {"bad bundle signature", [](Options& o) { o.badBundleSignature = true; },
         [](Peer&, TcpClient& c) {
             c.Send(kMsgVersion, Build().u16(3).u16(0).b);
             ASSERT_TRUE(c.Expect(kMsgCAInfo));
             c.Send(kMsgCABundleRequest);
             auto f = c.Expect(kMsgCABundle);
             ASSERT_TRUE(f);
             Parse bp(f->payload);
             std::string bundle = bp.str();
             Bytes sig = bp.blob();
             EXPECT_FALSE(signatureOK(bundle, sig, bp.str()));
         }},
        {"expired server certificate", [](Options& o) { o.expiredServerCert = true; },
         [](Peer& p, TcpClient& c) { EXPECT_EQ(toTLS(c, p, false), "certificate has expired"); }},
        {"server certificate for another host", [](Options& o) { o.sans = {"reflector.example"}; },
         [](Peer& p, TcpClient& c) { EXPECT_EQ(toTLS(c, p, false, "localhost"), "hostname mismatch"); }},
        {"an IP entry serves an IP host",
         [](Options& o) {
             o.sans = {"localhost", "127.0.0.1"};
         },
         [](Peer& p, TcpClient& c) {
             EXPECT_EQ(toTLS(c, p, false, "127.0.0.1"), "");
             EXPECT_TRUE(c.Expect(kMsgChallenge));
         }},
        {"a DNS entry does not serve an IP host",
         [](Options& o) {
             o.sans = {"127.0.0.1.example", "localhost"};
         },
         [](Peer& p, TcpClient& c) { EXPECT_EQ(toTLS(c, p, false, "127.0.0.1"), "IP address mismatch"); }},
        {"client certificate required", [](Options& o) { o.requireClientCert = true; },
         [](Peer& p, TcpClient& c) {
             // Under TLS 1.3 the client learns of the refusal only after its handshake.
             std::string err = toTLS(c, p, false);
             if (err.empty()) {
                 EXPECT_FALSE(c.Read(1000ms));
             }
             EXPECT_TRUE(p.WaitFor(
                 [](const Record& r) {
                     for (const auto& e : r.events)
                         if (e.find("tls handshake failed") != std::string::npos) return true;
                     return false;
                 },
                 2s));
         }},
        {"empty kMsgCertificate", [](Options& o) { o.emptyCertificate = true; },
         [](Peer& p, TcpClient& c) {
             ASSERT_EQ(toTLS(c, p, false), "");
             auto ch = c.Expect(kMsgChallenge);
             ASSERT_TRUE(ch);
             c.Send(kMsgChallengeAnswer, answerFor(*ch, "N0CALL", "secret"));
             ASSERT_TRUE(c.Expect(kMsgLoginOK));
             ASSERT_TRUE(c.Expect(kMsgCSRRequest));
             c.Send(kMsgCSR, Build().str(makeCSR("N0CALL").csrPEM).b);
             auto f = c.Expect(kMsgCertificate);
             ASSERT_TRUE(f);
             EXPECT_EQ(f->payload, Build().u16(0).b);
         }},
        {"a CSR for another callsign is refused", [](Options&) {},
         [](Peer& p, TcpClient& c) {
             ASSERT_EQ(toTLS(c, p, false), "");
             auto ch = c.Expect(kMsgChallenge);
             ASSERT_TRUE(ch);
             c.Send(kMsgChallengeAnswer, answerFor(*ch, "N0CALL", "secret"));
             ASSERT_TRUE(c.Expect(kMsgLoginOK));
             ASSERT_TRUE(c.Expect(kMsgCSRRequest));
             c.Send(kMsgCSR, Build().str(makeCSR("N1OTHER").csrPEM).b);
             EXPECT_TRUE(c.Expect(kMsgReflectorError));
             EXPECT_TRUE(c.WaitClosed());
             EXPECT_TRUE(p.Snapshot().issued.empty());
         }},
        {"v3 without a client certificate still needs the right key", [](Options&) {},
         [](Peer& p, TcpClient& c) {
             ASSERT_EQ(toTLS(c, p, false), "");
             auto ch = c.Expect(kMsgChallenge);
             ASSERT_TRUE(ch);
             c.Send(kMsgChallengeAnswer, answerFor(*ch, "N0CALL", "wrong"));
             EXPECT_TRUE(c.Expect(kMsgReflectorError));
             EXPECT_TRUE(c.WaitClosed());
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Options o = baseOptions();
        o.tcpHeartbeat = 0ms;
        tc.set(o);
        Peer peer(o);
        ASSERT_TRUE(peer.Start());
        TcpClient c(peer.port());
        tc.check(peer, c);
    }
}

// The certificate names N0CALL while the answer claims N1XYZ. A certificate replaces the key
// check, but it binds the login to its own callsign.
TEST(PeerV3, CertificateWithAnotherCallsignIsRefused) {
    Peer peer(baseOptions());
    ASSERT_TRUE(peer.Start());
    KeyAndCSR kc = makeCSR("N0CALL");
    std::string cert = *testAuthority().Issue(kc.csrPEM, "N0CALL");
    TcpClient c(peer.port());
    ASSERT_EQ(toTLS(c, peer, false, "localhost", cert, kc.keyPEM), "");
    auto ch = c.Expect(kMsgChallenge);
    ASSERT_TRUE(ch);
    c.Send(kMsgChallengeAnswer, answerFor(*ch, "N1XYZ", "secret"));  // a right digest does not help
    EXPECT_TRUE(c.Expect(kMsgReflectorError));
    EXPECT_TRUE(c.WaitClosed());
}

// Gives each test a fresh temporary directory. The ca directory inside it is only named here, so
// that LoadOrCreate has to create it and its permissions can be checked.
class AuthorityDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/reflector-ca-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/ca";
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root, dir;
};

TEST_F(AuthorityDir, IsCreatedOnceAndLoadedAfterwards) {
    auto a = Authority::LoadOrCreate(dir);
    ASSERT_TRUE(a) << a.error().text();
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask removes the file type bits that stat puts in the same field. Only the owner may
    // enter the directory, and the private keys below are readable and writable by the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* key : {"ca-key.pem", "signing-key.pem", "server-key.pem"}) {
        ASSERT_EQ(stat((dir + "/" + key).c_str(), &st), 0) << key;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    // The second call finds the files of the first. An equal bundle shows that they were loaded
    // and not generated anew.
    auto b = Authority::LoadOrCreate(dir);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->bundlePEM(), a->bundlePEM());
    EXPECT_EQ(b->bundleDigest(), sha256(a->bundlePEM()));

    // A certificate issued before the restart verifies against the loaded CA.
    KeyAndCSR kc = makeCSR("N0CALL");
    auto cert = a->Issue(kc.csrPEM, "N0CALL");
    ASSERT_TRUE(cert);
    EXPECT_TRUE(verifies(*cert, b->bundlePEM(), X509_PURPOSE_SSL_CLIENT));
    // The callsign is compared with its case: a CSR for N0CALL is not signed for N0call.
    EXPECT_FALSE(b->Issue(kc.csrPEM, "N0call"));

    // With one file gone the directory is incomplete, and loading fails instead of filling the
    // gap. A silently created replacement would no longer match what stations have stored.
    std::filesystem::remove(dir + "/signing.pem");
    EXPECT_FALSE(Authority::LoadOrCreate(dir));
}

TEST_F(AuthorityDir, PeerKeepsItsCAAcrossRestartsOfTheProgram) {
    Options o = baseOptions();
    // The ready-made authority is removed so that the peer has to take its CA from the directory.
    o.authority.reset();
    o.caDir = dir;
    std::string first;
    {
        Peer peer(o);
        ASSERT_TRUE(peer.Start());
        first = peer.authority().bundlePEM();
    }
    // The first peer is already destroyed, so the directory is the only thing the two have in
    // common.
    Peer again(o);
    ASSERT_TRUE(again.Start());
    TcpClient c(again.port());
    c.Send(kMsgVersion, Build().u16(3).u16(0).b);
    auto info = c.Expect(kMsgCAInfo);
    ASSERT_TRUE(info);
    // Compared through the digest a client would see: a station that stored the first bundle finds
    // it still valid.
    EXPECT_EQ(info->payload, Build().u16(0).blob(sha256(first)).b);
}

}  // namespace
