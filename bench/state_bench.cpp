// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// What one answer to the page's State poll costs the window's thread (ten a second):
// the snapshot copied under the station's lock, compared with the last one, and
// serialised to JSON when it changed. Steady: nothing changed since the last poll.
// Meter moving: a new microphone peak at every poll, as while someone talks, so every
// poll serialises. Both with a full last-heard list. The counter "bytes" is the size of
// the answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "station/clock.hpp"
#include "station/station.hpp"

namespace {

using namespace std::chrono_literals;

struct Fixture {
    std::string dir;
    std::shared_ptr<station::FakeClock> clock = std::make_shared<station::FakeClock>();
    std::shared_ptr<station::Station> st;
    std::unique_ptr<app::App> app;
    app::Binding state;

    Fixture() {
        char tmpl[] = "/tmp/state_bench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string path = dir + "/orvalink.json";
        std::ofstream(path) << "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\","
                               "\"talkGroup\":91,\"protocol\":\"v2\"}\n";
        st = *station::Station::Create(path, {.clock = clock});
        st->connected("2.0");
        // Ten overs of others in the last-heard list.
        for (int i = 0; i < 10; ++i) {
            std::string call = "Q0ABC";
            call[1] = char('0' + i);
            st->talker(91, call, true);
            clock->Advance(5s);
            st->talker(91, call, false);
            clock->Advance(1s);
        }
        app = std::make_unique<app::App>(st);
        state = app->bindings().at("State");
    }
    ~Fixture() {
        app.reset();
        st.reset();
        std::system(("rm -rf " + dir).c_str());
    }
};

void BM_StateSteady(benchmark::State& s) {
    Fixture f;
    size_t bytes = 0;
    for (auto _ : s) {
        auto r = f.state("null");
        bytes = r->size();
        benchmark::DoNotOptimize(r);
    }
    s.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_StateSteady);

void BM_StateMeterMoving(benchmark::State& s) {
    Fixture f;
    f.st->HoldButton();
    std::vector<int16_t> block(320);
    int16_t level = 1000;
    size_t bytes = 0;
    for (auto _ : s) {
        s.PauseTiming();
        level = int16_t(level % 30000 + 997);
        block.assign(block.size(), level);
        f.st->WriteMicrophone(block);
        f.clock->Advance(20ms);
        s.ResumeTiming();
        auto r = f.state("null");
        bytes = r->size();
        benchmark::DoNotOptimize(r);
    }
    s.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_StateMeterMoving);

}  // namespace

BENCHMARK_MAIN();
