// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Time from the start of the supervisor to "Connected" against the reflector peer on
// loopback: v2, v3 with the certificates already stored, and a first v3 enrolment
// (key generation, CSR, certificate, reconnection).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "station/station.hpp"
#include "tools/reflector/peer.hpp"

using namespace station;
namespace fs = std::filesystem;

namespace {

// The static pointer is set on the first call, so one peer is built and started, untimed, and then
// serves all the benchmarks. It is never deleted, so its port stays the same until the process
// ends.
reflector::Peer& peer() {
    static reflector::Peer* p = [] {
        reflector::Options o;
        o.authKey = "secret";
        o.record = false;
        auto* pp = new reflector::Peer(o);
        (void)pp->Start();
        return pp;
    }();
    return *p;
}

fs::path writeConfig(const fs::path& dir, const char* protocol) {
    fs::create_directories(dir);
    std::ofstream(dir / "c.json")
        << R"({"host":"127.0.0.1","port":)" << peer().port()
        << R"(,"callsign":"Q0BEN","authKey":"secret","talkGroup":5,"protocol":")" << protocol
        << R"(","certificateDir":"certs","enableLogging":false,"logFile":"/tmp/orvalink-bench.log"})"
        << "\n";
    return dir / "c.json";
}

// One start to "Connected"; returns the seconds it took.
double connectOnce(const fs::path& config) {
    auto st = *Station::Create(config.string());
    auto t0 = std::chrono::steady_clock::now();
    std::jthread run([st](std::stop_token t) { (void)st->Run(t); });
    std::stop_source giveUp;
    std::jthread guard([&giveUp](std::stop_token t) {
        for (int i = 0; i < 1000 && !t.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        giveUp.request_stop();
    });
    auto s = st->Wait(giveUp.get_token(), [](const State& s) { return s.connection == kConnected; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    guard.request_stop();
    return s ? secs : -1;
}

fs::path tempDir() {
    std::random_device rd;
    return fs::temp_directory_path() / ("orvalink-connect-" + std::to_string(rd()));
}

void BM_ConnectV2(benchmark::State& s) {
    auto dir = tempDir();
    auto cfg = writeConfig(dir, "v2");
    for (auto _ : s) s.SetIterationTime(connectOnce(cfg));
    fs::remove_all(dir);
}
BENCHMARK(BM_ConnectV2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ConnectV3Stored(benchmark::State& s) {
    auto dir = tempDir();
    auto cfg = writeConfig(dir, "v3");
    // This untimed connection uses the same directory as the timed ones, which therefore find its
    // certificates.
    connectOnce(cfg);  // enrol once
    for (auto _ : s) s.SetIterationTime(connectOnce(cfg));
    fs::remove_all(dir);
}
BENCHMARK(BM_ConnectV3Stored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ConnectV3FirstEnrolment(benchmark::State& s) {
    for (auto _ : s) {
        // A new directory for each iteration keeps every connection a first enrolment. Creating
        // and removing it costs nothing in the result, because only the manual time counts.
        auto dir = tempDir();
        auto cfg = writeConfig(dir, "v3");
        s.SetIterationTime(connectOnce(cfg));
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_ConnectV3FirstEnrolment)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
