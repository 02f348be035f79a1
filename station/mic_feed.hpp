// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone's way into the session without a lock: the sound callback pushes its
// samples into a single-producer/single-consumer ring of fixed size and the session
// thread takes them out, encodes and sends. Neither side ever waits for the other: a
// block that does not fit is dropped. Producer: the capture callback (one thread at a
// time). Consumer: the thread that runs the sessions (the supervisor's).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/chan/chan.hpp"
#include "station/mic_processor.hpp"

namespace station {

template <size_t N>
class SampleRing {
    static_assert((N & (N - 1)) == 0, "the capacity is a power of two");

public:
    static constexpr size_t kCapacity = N;

    // Producer: appends all of `in`, or nothing when it does not fit (false).
    bool push(std::span<const int16_t> in) {
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        if (N - (head - tail) < in.size()) return false;
        for (size_t i = 0; i < in.size(); ++i) buf_[(head + i) & (N - 1)] = in[i];
        head_.store(head + in.size(), std::memory_order_release);
        return true;
    }
    // Consumer: takes up to out.size() samples; returns how many.
    size_t pop(std::span<int16_t> out) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t n = std::min(out.size(), head - tail);
        for (size_t i = 0; i < n; ++i) out[i] = buf_[(tail + i) & (N - 1)];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }
    // Samples waiting (exact for the consumer, a lower bound for the producer).
    size_t size() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }

private:
    std::array<int16_t, N> buf_{};
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

// What the session needs of the microphone: the samples, whether the station transmits,
// and a count of the overs that ended (at each end the session sends the rest, padded,
// and the end of voice). `ready` wakes the session without a lock, so the capture
// callback's only system call is that wake.
struct MicFeed {
    SampleRing<16384> ring;  // about one second at 16 kHz
    std::atomic<bool> on{false};
    std::atomic<uint64_t> overEnds{0};
    chan::Bell ready;

    // The processing before the encoder. The station sets which stages run, and bumps
    // `device` when the microphone changes; only the consumer touches `processor`,
    // which outlives overs and sessions so that each over starts with the level and
    // the noise learnt before (a new microphone starts it afresh).
    std::atomic<bool> autoGain{true};
    std::atomic<bool> noiseSuppression{true};
    std::atomic<uint64_t> device{0};
    MicProcessor processor;
    uint64_t processorDevice = 0;  // consumer: the device `processor` learnt
    // Consumer: readies the processor for the next frame.
    void prepareProcessor() {
        processor.Configure(
            MicSettings{autoGain.load(std::memory_order_relaxed), noiseSuppression.load(std::memory_order_relaxed)});
        if (uint64_t d = device.load(std::memory_order_relaxed); d != processorDevice) {
            processorDevice = d;
            processor.Reset();
        }
    }
};

}  // namespace station
