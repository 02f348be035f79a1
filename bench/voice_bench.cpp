// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The voice path's own cost next to the codec's: one 20 ms microphone frame through
// WriteMicrophone and the session's pump (encode + datagram) against a bare Opus encode,
// and one received voice datagram through the voice link and the station (accept, into
// the playout buffer, publish; the decode
// happens at the frame's turn, when the speakers take it) against a bare decode, plain
// (v2) and sealed (v3).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/net/net.hpp"
#include "internal/opus/opus.hpp"
#include "station/cipher.hpp"
#include "station/session.hpp"
#include "station/station.hpp"
#include "station/tests/played.hpp"

using namespace station;

namespace {

std::vector<int16_t> speechLike() {
    std::vector<int16_t> v(320);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t(6000 * std::sin(2 * M_PI * 220 * double(i) / 16000) +
                       2000 * std::sin(2 * M_PI * 1800 * double(i) / 16000));
    return v;
}

// A station that the session's events made connected, with the session's voice link
// aimed at a local sink and its decoder for received voice.
struct Rig {
    std::filesystem::path dir;
    std::shared_ptr<Station> st;
    std::shared_ptr<net::UdpSocket> sink;
    std::unique_ptr<VoiceLink> link;
    bool sealed;
    const Bytes key = Bytes(16, 0x42), prefix = Bytes(6, 0x24);

    explicit Rig(bool sealedVoice) : sealed(sealedVoice) {
        dir = std::filesystem::temp_directory_path() / ("orvalink-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "c.json")
            << R"({"host":"127.0.0.1","port":9,"callsign":"Q0BEN","authKey":"k","talkGroup":1,)"
               R"("protocol":"v2","certificateDir":"certs","enableLogging":false,"logFile":"/tmp/x.log"})"
            << "\n";
        st = *Station::Create((dir / "c.json").string());
        sink = *net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        st->connected(sealed ? "3.0" : "2.0");
        newSession();
    }
    // What a new session sets up: the voice link (counters from the start) and the decoder.
    void newSession() {
        st->endVoice();
        link = std::make_unique<VoiceLink>(st->clock(), *net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0)),
                                           sink->LocalAddr(), 7, *opus::Encoder::Create());
        if (sealed) link->seal(prefix, key);
        st->startVoice(std::make_unique<OpusRenderer>(*opus::Decoder::Create()));
    }
    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_OpusEncode(benchmark::State& s) {
    auto enc = *opus::Encoder::Create();
    auto pcm = speechLike();
    for (auto _ : s) benchmark::DoNotOptimize(enc.Encode(pcm));
}
BENCHMARK(BM_OpusEncode);

// The capture callback's part and the session's (encode, seal, send) for one frame.
void WriteMicrophone(benchmark::State& s, bool sealed) {
    Rig r(sealed);
    r.st->HoldButton();
    auto pcm = speechLike();
    for (auto _ : s) {
        r.st->WriteMicrophone(pcm);
        r.link->pump(r.st->microphone());
    }
    r.st->ReleaseButton();
}
// The capture callback alone (gain, meter, into the ring), the ring emptied beside it.
void BM_CaptureCallback(benchmark::State& s) {
    Rig r(false);
    r.st->HoldButton();
    auto pcm = speechLike();
    for (auto _ : s) {
        r.st->WriteMicrophone(pcm);
        discardMicrophone(r.st->microphone());
    }
    r.st->ReleaseButton();
}
BENCHMARK(BM_CaptureCallback);

void BM_WriteMicrophone_v2(benchmark::State& s) { WriteMicrophone(s, false); }
void BM_WriteMicrophone_v3(benchmark::State& s) { WriteMicrophone(s, true); }
BENCHMARK(BM_WriteMicrophone_v2);
BENCHMARK(BM_WriteMicrophone_v3);

Bytes packet() {
    auto enc = *opus::Encoder::Create();
    return *enc.Encode(speechLike());
}

void BM_OpusDecode(benchmark::State& s) {
    auto dec = *opus::Decoder::Create();
    auto pkt = packet();
    for (auto _ : s) benchmark::DoNotOptimize(dec.Decode(pkt));
}
BENCHMARK(BM_OpusDecode);

// One received datagram: accepted by the voice link, into the playout buffer.
void ReceiveVoice(benchmark::State& s, bool sealed) {
    Rig r(sealed);
    auto pkt = packet();
    Bytes payload;
    appendU16(payload, uint16_t(UdpType::Voice));
    appendVoicePayload(payload, pkt);
    // Sealed datagrams are made ahead, one per counter; a new session starts them again.
    std::vector<Bytes> sealedOnes;
    if (sealed) {
        for (uint32_t c = 0; c < 4096; ++c)
            sealedOnes.push_back(*sealDatagram(r.key, r.prefix, 0, c, counterAAD(c), payload));
    }
    Bytes dgram, scratch;
    uint16_t seq = 0;
    size_t n = 0;
    for (auto _ : s) {
        if (sealed) {
            if (n % sealedOnes.size() == 0 && n > 0) {
                s.PauseTiming();
                r.newSession();
                s.ResumeTiming();
            }
            dgram = sealedOnes[n % sealedOnes.size()];
        } else {
            dgram.clear();
            appendU16(dgram, uint16_t(UdpType::Voice));
            appendU16(dgram, 7);
            appendU16(dgram, seq++);
            appendVoicePayload(dgram, pkt);
        }
        auto got = r.link->receive(dgram, false, scratch);
        if (got.kind == VoiceLink::Received::Counted)
            r.st->voice(got.payload, got.raw, got.bits, r.st->clock().Now(), false);
        if (++n % 50 == 0) benchmark::DoNotOptimize(played(*r.st));
    }
}
void BM_ReceiveVoice_v2(benchmark::State& s) { ReceiveVoice(s, false); }
void BM_ReceiveVoice_v3(benchmark::State& s) { ReceiveVoice(s, true); }
BENCHMARK(BM_ReceiveVoice_v2);
BENCHMARK(BM_ReceiveVoice_v3);

// 30 000 copies of authentic sealed voice datagrams up to 32 behind the acceptance
// window, as one who replays them sends them, through the voice link and the station,
// then one playback pull: what the session and the audio thread pay for the flood.
void BM_Replays30000_v3(benchmark::State& s) {
    Rig r(true);
    auto pkt = packet();
    Bytes payload;
    appendU16(payload, uint16_t(UdpType::Voice));
    appendVoicePayload(payload, pkt);
    constexpr uint32_t kTaken = 40;
    std::vector<Bytes> sealedOnes;
    for (uint32_t c = 0; c < kTaken; ++c)
        sealedOnes.push_back(*sealDatagram(r.key, r.prefix, 0, c, counterAAD(c), payload));
    Bytes scratch;
    for (auto _ : s) {
        s.PauseTiming();
        r.newSession();
        for (const Bytes& d : sealedOnes) {
            auto got = r.link->receive(d, false, scratch);
            r.st->voice(got.payload, got.raw, got.bits, r.st->clock().Now(), false);
        }
        s.ResumeTiming();
        for (uint32_t i = 0; i < 30000; ++i) {
            auto got = r.link->receive(sealedOnes[kTaken - 32 + i % 32], false, scratch);
            if (got.kind != VoiceLink::Received::Dropped) {
                r.st->voice(got.payload, got.raw, got.bits, r.st->clock().Now(),
                            got.kind == VoiceLink::Received::Behind);
            }
        }
        benchmark::DoNotOptimize(played(*r.st));
    }
}
BENCHMARK(BM_Replays30000_v3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
