// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/hear_yourself.hpp"

#include <algorithm>

#include "internal/opus/opus.hpp"
#include "station/protocol.hpp"
#include "station/tones.hpp"
#include "internal/chan/thread_name.hpp"

namespace station {

HearYourself::HearYourself() : rec_(kSamples), play_(kSamples) { static_assert(kSamples % kFrameSamples == 0); }

HearYourself::~HearYourself() { Stop(); }

void HearYourself::Start(HearYourselfSettings s) {
    Stop();
    settings_ = s;
    recFill_.store(0, std::memory_order_relaxed);
    playLen_.store(0, std::memory_order_relaxed);
    run_.fetch_add(1, std::memory_order_relaxed);
    phase_.store(Phase::Recording, std::memory_order_release);
    worker_ = std::jthread([this](std::stop_token stop) {
        chan::NameThread("orva-mictest");
        process(stop);
    });
}

void HearYourself::Stop() {
    worker_.request_stop();
    phase_.store(Phase::Idle, std::memory_order_release);
    phase_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void HearYourself::Record(std::span<const int16_t> raw) {
    if (phase_.load(std::memory_order_acquire) != Phase::Recording) return;
    size_t fill = recFill_.load(std::memory_order_relaxed);
    const size_t n = std::min(raw.size(), kSamples - fill);
    std::copy_n(raw.begin(), n, rec_.begin() + static_cast<ptrdiff_t>(fill));
    // A Stop and a new Start while this block was copied reset the count: then the block
    // belongs to the old run and is left out.
    if (!recFill_.compare_exchange_strong(fill, fill + n, std::memory_order_acq_rel)) return;
    if (fill + n < kSamples) return;
    Phase expected = Phase::Recording;
    if (phase_.compare_exchange_strong(expected, Phase::Processing, std::memory_order_acq_rel)) phase_.notify_all();
}

void HearYourself::process(std::stop_token stop) {
    // The capture callback moves the phase on when the recording is full, Stop to Idle.
    phase_.wait(Phase::Recording, std::memory_order_acquire);
    if (stop.stop_requested() || phase_.load(std::memory_order_acquire) != Phase::Processing) return;

    std::vector<int16_t> pcm;
    applyLevel(rec_, settings_.micGain, pcm);
    MicProcessor processor(settings_.mic);
    // The on-air processing keeps what it learnt of the voice and the room from one over
    // to the next; one pass over the recording first puts this one in that state.
    std::vector<int16_t> frame(kFrameSamples);
    for (size_t off = 0; off < kSamples && !stop.stop_requested(); off += kFrameSamples) {
        std::copy_n(pcm.begin() + static_cast<ptrdiff_t>(off), kFrameSamples, frame.begin());
        processor.Process(frame);
    }
    auto enc = opus::Encoder::Create();
    auto dec = opus::Decoder::Create();
    if (!enc || !dec) {
        phase_.store(Phase::Idle, std::memory_order_release);
        return;
    }
    size_t len = 0;
    for (size_t off = 0; off < kSamples && !stop.stop_requested(); off += kFrameSamples) {
        std::span<int16_t> f = std::span(pcm).subspan(off, kFrameSamples);
        processor.Process(f);
        auto packet = enc->Encode(f);
        auto out = packet ? dec->Decode(*packet) : dec->Conceal(kFrameSamples);
        if (!out) out = std::vector<int16_t>(kFrameSamples, 0);
        std::copy_n(out->begin(), std::min(out->size(), kFrameSamples), play_.begin() + static_cast<ptrdiff_t>(len));
        len += kFrameSamples;
    }
    if (stop.stop_requested()) return;
    playLen_.store(len, std::memory_order_relaxed);
    Phase expected = Phase::Processing;
    (void)phase_.compare_exchange_strong(expected, Phase::Playing, std::memory_order_acq_rel);
}

void HearYourself::Play(Time now, std::vector<int16_t>& out) {
    if (phase_.load(std::memory_order_acquire) != Phase::Playing) return;
    const uint64_t run = run_.load(std::memory_order_relaxed);
    if (run != playRun_) {
        playRun_ = run;
        playPos_ = 0;
        playStart_ = now;
    }
    const size_t len = playLen_.load(std::memory_order_relaxed);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - playStart_).count();
    const size_t due = std::min(len, size_t(std::max<int64_t>(0, elapsed) * 16 / 1000));
    if (due > playPos_) {
        const size_t n = due - playPos_;
        if (out.size() < n) out.resize(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const int v = out[i] + play_[playPos_ + i];
            out[i] = int16_t(std::clamp(v, -32768, 32767));
        }
        playPos_ = due;
    }
    if (playPos_ >= len) {
        Phase expected = Phase::Playing;
        (void)phase_.compare_exchange_strong(expected, Phase::Idle, std::memory_order_acq_rel);
    }
}

}  // namespace station
