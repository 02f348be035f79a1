// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// v3 sessions: enrolment, TLS with the issued certificate, sealed voice, retry reasons,
// and the fallback between the generations.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/tests/session/harness.hpp"
#include "station/tests/played.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// One frame is 320 samples, 20 ms at 16 kHz. Decoded by the station it gives 320 samples again,
// the size the playback checks look for.
Bytes opusFrame() {
    auto enc = opus::Encoder::Create();
    std::vector<int16_t> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(6000 * std::sin(2 * M_PI * 500 * double(i) / 16000));
    return *enc->Encode(pcm);
}

struct V3 : PeerAndStation {
    // Hides the base method so that a plain startStation() runs a v3 station. A test that wants a
    // v2 one passes StationConfig{} explicitly.
    void startStation(StationConfig c = v3()) { PeerAndStation::startStation(c); }
};

}  // namespace

TEST_F(V3, FirstEnrolmentThenSealedVoiceThenStraightToTlsNextTime) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected()) << st().detail;
    EXPECT_EQ(st().protocol, "3.0");
    auto rec = peer->Snapshot();
    ASSERT_EQ(rec.connections(), 2u);  // enrolment, then the login with the certificate
    EXPECT_FALSE(rec.sessions[0].clientCert);
    EXPECT_TRUE(rec.sessions[1].clientCert);
    EXPECT_TRUE(rec.sessions[1].udpRegistered);
    EXPECT_EQ(modeOf(certs()), 0700u);
    EXPECT_EQ(modeOf(certs() / "key.pem"), 0600u);
    for (const char* f : {"ca.pem", "cert.pem", "csr.pem"}) EXPECT_EQ(modeOf(certs() / f), 0644u) << f;

    // The identity carries the datagram key: 28 bytes plus the JSON.
    auto ident = rec.receivedOf(kMsgIdentity);
    ASSERT_FALSE(ident.empty());
    auto& p = ident.back().payload;
    ASSERT_GT(p.size(), 28u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 6);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(p[9], 16);
    std::string json(p.begin() + 28, p.end());
    EXPECT_NE(json.find("\"machineArch\":"), std::string::npos);

    // The registration is 16 bytes; then sealed voice in both directions.
    ASSERT_TRUE(peer->WaitFor([](const reflector::Record& r) { return !r.datagrams.empty(); }, 2s));
    EXPECT_EQ(peer->Snapshot().datagrams[0].raw.size(), 16u);
    auto id = openConn();
    ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendVoiceTo(id, opusFrame())); }));
    EXPECT_EQ(played(ts->st()).size(), 320u);

    ts->Stop();
    ts.reset();
    peer->ClearRecord();
    startStation();
    ASSERT_TRUE(connected()) << st().detail;
    rec = peer->Snapshot();
    ASSERT_EQ(rec.connections(), 3u);  // one more connection, with the certificate
    EXPECT_TRUE(rec.sessions[2].clientCert);
    EXPECT_TRUE(rec.receivedOf(kMsgCABundleRequest).empty());
}

TEST_F(V3, TamperedAndReplayedDatagramsAreDropped) {
    startPeer();
    startStation();
    ASSERT_TRUE(connected()) << st().detail;
    auto id = openConn();
    // Datagrams sealed as the reflector seals them, with this session's key.
    Bytes pkt = opusFrame();
    const VoiceKeys keys = voiceKeys(*peer);
    ASSERT_EQ(keys.key.size(), 16u);
    auto make = [&](uint32_t counter) {
        Bytes plain;
        appendU16(plain, 101);
        appendBlob(plain, pkt);
        return *sealDatagram(keys.key, keys.prefix, 0, counter, counterAAD(counter), plain);
    };
    auto deliver = [&](const Bytes& d) {
        ASSERT_TRUE(ts->afterTurns(1, [&] { ASSERT_TRUE(peer->SendDatagram(id, d)); }));
    };
    // The counter the station expects next: one past the peer's last sealed datagram.
    uint32_t base = 0;
    for (auto& d : peer->Snapshot().sentDatagrams) {
        if (d.raw.size() >= 4)
            base = std::max(
                base, (uint32_t(d.raw[0]) << 24 | uint32_t(d.raw[1]) << 16 | uint32_t(d.raw[2]) << 8 | d.raw[3]) + 1);
    }
    Bytes good = make(base + 10);
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= uint8_t(1u << (i % 8));
        deliver(bad);
    }
    EXPECT_TRUE(played(ts->st()).empty());

    // None of them moved the window: a counter ahead of the expected one is accepted.
    deliver(good);
    EXPECT_EQ(played(ts->st()).size(), 320u);
    deliver(good);            // replayed
    deliver(make(base + 5));  // behind
    EXPECT_TRUE(played(ts->st()).empty());
}

TEST_F(V3, RetryReasons) {
    struct Case {
        const char* name;
        std::function<void(reflector::Options&)> knob;
        std::string reason;
    } cases[] = {
        {"bad bundle signature", [](auto& o) { o.badBundleSignature = true; }, "CA signature rejected"},
        {"trailing byte after CA info", [](auto& o) { o.trailingCAInfo = true; }, "Protocol error"},
        {"trailing byte after bundle", [](auto& o) { o.trailingCABundle = true; }, "CA signature rejected"},
        {"certificate for another host",
         [](auto& o) {
             o.sans = {"elsewhere.test", "10.9.9.9"};
         },
         "Reflector certificate does not match the host"},
        {"expired certificate", [](auto& o) { o.expiredServerCert = true; }, "TLS handshake failed"},
        {"empty certificate", [](auto& o) { o.emptyCertificate = true; }, "Protocol error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = quietPeer();
        c.knob(o);
        startPeer(o);
        startStation();
        ASSERT_TRUE(eventually([&] { return st().detail == c.reason; }, 10s)) << st().detail;
        EXPECT_EQ(st().connection, kDisconnected);
        stopAll();
        std::error_code ec;
        fs::remove_all(tmp.path / "a", ec);
    }
}

TEST_F(V3, ReflectorClosingBeforeTheHandshakeEndsTheSession) {
    auto o = quietPeer();
    o.onFrame = [](reflector::Conn& c, uint16_t type, const reflector::Bytes&) {
        if (type != kMsgCAReady) return false;
        (void)c.Send(kMsgStartEncryption, {});
        c.Close();
        return true;
    };
    startPeer(o);
    startStation();
    // No clock movement: the session must not wait for the TLS deadline.
    ASSERT_TRUE(eventually([&] { return st().detail == "TLS handshake failed"; }, 5s)) << st().detail;
    EXPECT_EQ(st().connection, kDisconnected);
}

TEST_F(V3, FallbackFromV3ToV2) {
    auto o = quietPeer();
    o.versionReplies[3] = reflector::VersionReply::Downgrade(2, 0);
    startPeer(o);
    startStation();
    ASSERT_TRUE(connected()) << st().detail;
    EXPECT_EQ(st().protocol, "2.0");
}

TEST_F(V3, FallbackFromV2ToV3) {
    auto o = quietPeer();
    o.versionReplies[2] = reflector::VersionReply::Downgrade(3, 0);
    startPeer(o);
    // The explicit v2 configuration is needed because this fixture's default would start at v3 and
    // never fall back.
    startStation(StationConfig{});
    ASSERT_TRUE(connected()) << st().detail;
    EXPECT_EQ(st().protocol, "3.0");
}

// What a v3 station reads in clear before TLS may come from anyone on the path. Once it
// holds a certificate this reflector issued, a downgrade to v2 (a frame or an error's
// text) is refused, and v3 is tried again after the pause; an error is shown and tried
// again, not final, enrolled or not. The reflector here answers v3 again later.
TEST_F(V3, WhatComesInClearBeforeTlsCannotStripTheEncryption) {
    struct Case {
        const char* name;
        bool enrolled;
        reflector::VersionReply reply;
        std::string detail;
    } cases[] = {
        {"downgrade after enrolment", true, reflector::VersionReply::Downgrade(2, 0), kDowngradeRefused},
        {"error text asking for v2 after enrolment", true,
         reflector::VersionReply::Error("Unsupported protocol version 3.0. May be at most 2.0."), kDowngradeRefused},
        {"access denied after enrolment", true, reflector::VersionReply::Error("Access denied"), "Access denied"},
        {"access denied before enrolment", false, reflector::VersionReply::Error("Access denied"), "Access denied"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPeer();
        auto answer = [&](bool man) {
            peer->Configure([&](reflector::Options& o) {
                if (man)
                    o.versionReplies[3] = c.reply;
                else
                    o.versionReplies.clear();
            });
        };
        if (c.enrolled) {
            startStation();
            ASSERT_TRUE(connected()) << st().detail;
            ASSERT_TRUE(fs::exists(certs() / "cert.pem"));
            answer(true);
            peer->CloseAll();
            ASSERT_TRUE(eventually([&] { return st().connection != kConnected; }));
            ASSERT_TRUE(ts->clock().BlockUntil(1));
            ts->clock().Advance(2s);
        } else {
            answer(true);
            startStation();
        }
        ASSERT_TRUE(eventually([&] { return st().detail == c.detail; })) << st().detail;
        EXPECT_EQ(st().connection, kDisconnected);
        // Not final: the pause runs, and the next attempt is v3 again.
        ASSERT_TRUE(ts->clock().BlockUntil(1));
        answer(false);
        ts->clock().Advance(2s);
        ASSERT_TRUE(connected()) << st().detail;
        EXPECT_EQ(st().protocol, "3.0");
        for (auto& f : peer->Snapshot().receivedOf(kMsgVersion)) EXPECT_EQ(f.payload[1], 3);
        std::istringstream log(ts->logText());
        for (std::string line; std::getline(log, line);) EXPECT_NE(line.substr(line.find(' ') + 1), "Access denied");
        stopAll();
        std::error_code ec;
        fs::remove_all(tmp.path / "a", ec);
    }
}

TEST_F(V3, V2AndV3StationsHearEachOther) {
    auto o = quietPeer();
    o.overTimeout = 60s;
    startPeer(o);
    StationConfig c3 = v3();
    c3.callsign = "Q0TRE";
    ts = std::make_unique<TestStation>(tmp.path / "a", peer->port(), c3);
    ts->Start();
    StationConfig c2;
    c2.callsign = "Q0TWO";
    TestStation two(tmp.path / "b", peer->port(), c2);
    two.Start();
    ASSERT_TRUE(
        eventually([&] { return st().connection == kConnected && two.st().State().connection == kConnected; }, 10s))
        << st().connection << " " << st().detail << " / " << two.st().State().connection << " "
        << two.st().State().detail;
    ASSERT_TRUE(joined(*peer, "Q0TRE") && joined(*peer, "Q0TWO"));

    std::vector<int16_t> pcm(320 * 4, 1000);
    two.st().HoldButton();
    two.st().WriteMicrophone(pcm);
    std::vector<int16_t> heard = ts->hear(4);
    EXPECT_EQ(heard.size(), 4 * 320u);
    EXPECT_TRUE(eventually([&] { return st().talker == "Q0TWO"; }));
    two.st().ReleaseButton();
    EXPECT_TRUE(eventually([&] { return st().talker.empty(); }));

    ts->st().HoldSpace();
    ts->st().WriteMicrophone(pcm);
    EXPECT_EQ(two.hear(4).size(), 4 * 320u);
    ts->st().ReleaseSpace();
    two.Stop();
}
