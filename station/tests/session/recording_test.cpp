// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A recorded over cut by a lost connection, through the reflector peer: the listener's
// file is closed complete when its session ends in the middle of the over.
#include <gtest/gtest.h>

#include <opus/opusfile.h>

#include <cmath>
#include <filesystem>

#include "station/tests/session/harness.hpp"

using namespace station;
using namespace testing_session;
using namespace std::chrono_literals;

namespace {

std::vector<int16_t> tone(size_t n, size_t offset) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i + offset) / 16000.0));
    return v;
}

TEST(Recording, AnOverCutByALostConnectionClosesItsFile) {
    TempDir tmp;
    auto o = quietPeer();
    o.overTimeout = 60s;
    reflector::Peer peer(o);
    ASSERT_TRUE(peer.Start());
    StationConfig ca, cb;
    ca.callsign = "Q0AAA";
    cb.callsign = "Q0BBB";
    TestStation a(tmp.path / "a", peer.port(), ca), b(tmp.path / "b", peer.port(), cb);
    a.Start();
    b.Start();
    for (TestStation* t : {&a, &b}) ASSERT_TRUE(eventually([&] { return t->st().State().connection == kConnected; }));
    ASSERT_TRUE(joined(peer, "Q0AAA"));
    ASSERT_TRUE(joined(peer, "Q0BBB"));
    const auto rec = tmp.path / "rec";
    std::filesystem::create_directories(rec);
    ConfigForm f = b.st().Config().form;
    f.recordDir = rec.string();
    ASSERT_TRUE(b.st().Save(f).has_value());

    a.st().HoldButton();
    for (size_t i = 0; i < 25; ++i) a.st().WriteMicrophone(tone(320, i * 320));
    std::vector<int16_t> heard = b.hear(25);
    ASSERT_GE(heard.size(), 10 * 320u);
    ASSERT_EQ(b.st().State().talker, "Q0AAA");

    // The listener's connection goes while A still talks.
    reflector::ConnId idB = 0;
    for (auto& s : peer.Snapshot().sessions)
        if (s.callsign == "Q0BBB" && s.open) idB = s.id;
    peer.Close(idB);
    ASSERT_TRUE(eventually([&] { return b.st().State().connection != kConnected; }));
    ASSERT_TRUE(b.recorder->Flush());

    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(rec)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("_91_Q0AAA.opus")) << files[0];
    int err = 0;
    OggOpusFile* of = op_open_file(files[0].c_str(), &err);
    ASSERT_NE(of, nullptr) << "a complete file, error " << err;
    // 48 kHz samples: what was played, within a frame.
    EXPECT_NEAR(double(op_pcm_total(of, -1)), 3.0 * double(heard.size()), 960);
    op_free(of);
    a.st().ReleaseButton();
    a.Stop();
    b.Stop();
    peer.Stop();
}

}  // namespace
