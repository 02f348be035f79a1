// The voice path's own cost next to the codec's: one 20 ms microphone frame through
// WriteMicrophone (encode + datagram) against a bare Opus encode, and one received
// voice datagram through onUDP (accept, into the playout buffer, publish; the decode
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

using namespace station;

namespace {

std::vector<int16_t> speechLike() {
    std::vector<int16_t> v(320);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t(6000 * std::sin(2 * M_PI * 220 * double(i) / 16000) + 2000 * std::sin(2 * M_PI * 1800 * double(i) / 16000));
    return v;
}

struct Rig {
    std::filesystem::path dir;
    std::shared_ptr<Station> st;
    std::shared_ptr<net::UdpSocket> sink;
    std::unique_ptr<Framed> framed;

    explicit Rig(bool sealed) {
        dir = std::filesystem::temp_directory_path() / ("orvalink-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "c.json") << R"({"host":"127.0.0.1","port":9,"callsign":"Q0BEN","authKey":"k","talkGroup":1,)"
                                         R"("protocol":"v2","certificateDir":"certs","enableLogging":false,"logFile":"/tmp/x.log"})"
                                      << "\n";
        st = *New((dir / "c.json").string());
        sink = *net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        framed = std::make_unique<Framed>(std::make_shared<net::TcpConn>(fds[0]), kFrameMax);
        std::lock_guard l(st->mu);
        st->state.Connection = kConnected;
        st->enc = std::move(*opus::NewEncoder());
        st->dec = std::move(*opus::NewDecoder());
        st->udp = *net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        st->udpPeer = std::make_shared<net::Addr>(sink->LocalAddr());
        st->clientID = 7;
        if (sealed) {
            st->secure = true;
            st->udpKey.assign(16, 0x42);
            st->ivPrefix.assign(6, 0x24);
        }
    }
    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_OpusEncode(benchmark::State& s) {
    auto enc = *opus::NewEncoder();
    auto pcm = speechLike();
    for (auto _ : s) benchmark::DoNotOptimize(enc.Encode(pcm));
}
BENCHMARK(BM_OpusEncode);

void WriteMicrophone(benchmark::State& s, bool sealed) {
    Rig r(sealed);
    r.st->HoldButton();
    auto pcm = speechLike();
    for (auto _ : s) r.st->WriteMicrophone(pcm);
    r.st->ReleaseButton();
}
void BM_WriteMicrophone_v2(benchmark::State& s) { WriteMicrophone(s, false); }
void BM_WriteMicrophone_v3(benchmark::State& s) { WriteMicrophone(s, true); }
BENCHMARK(BM_WriteMicrophone_v2);
BENCHMARK(BM_WriteMicrophone_v3);

Bytes packet() {
    auto enc = *opus::NewEncoder();
    return *enc.Encode(speechLike());
}

void BM_OpusDecode(benchmark::State& s) {
    auto dec = *opus::NewDecoder();
    auto pkt = packet();
    for (auto _ : s) benchmark::DoNotOptimize(dec.Decode(pkt));
}
BENCHMARK(BM_OpusDecode);

void ReceiveVoice(benchmark::State& s, bool sealed) {
    Rig r(sealed);
    auto pkt = packet();
    Bytes payload;
    appendU16(payload, uint16_t(UdpType::Voice));
    appendVoicePayload(payload, pkt);
    Bytes dgram;
    if (sealed) {
        dgram = *sealDatagram(r.st->udpKey, r.st->ivPrefix, 0, 0, counterAAD(0), payload);
    }
    SessionLink link;
    Time deadline;
    uint16_t seq = 0;
    int n = 0;
    for (auto _ : s) {
        if (sealed) {
            std::lock_guard l(r.st->mu);
            r.st->rxCounter = 0;
            r.st->playout.Clear();  // the same counter again is a new frame, not a copy
        } else {
            dgram.clear();
            appendU16(dgram, uint16_t(UdpType::Voice));
            appendU16(dgram, 7);
            appendU16(dgram, seq++);
            appendVoicePayload(dgram, pkt);
        }
        (void)r.st->onUDP(*r.framed, dgram, link, deadline, r.st->clock().Now());
        if (++n % 50 == 0) benchmark::DoNotOptimize(r.st->TakePlayback());
    }
}
void BM_ReceiveVoice_v2(benchmark::State& s) { ReceiveVoice(s, false); }
void BM_ReceiveVoice_v3(benchmark::State& s) { ReceiveVoice(s, true); }
BENCHMARK(BM_ReceiveVoice_v2);
BENCHMARK(BM_ReceiveVoice_v3);

}  // namespace

BENCHMARK_MAIN();
