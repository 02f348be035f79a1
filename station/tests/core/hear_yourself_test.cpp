// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The microphone test of the configuration form: while the form is open the meter runs
// and nothing is sent; "Hear yourself" records 5 s and plays it back through the gain,
// the processing and the codec, and stops with a second press or the form's close.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>

#include "station/tests/core/core_fixture.hpp"
#include "station/tests/mic/mic_fixture.hpp"
#include "station/tests/played.hpp"

namespace station::testing {
namespace {

constexpr size_t kBlock = 341;  // about what one capture callback brings at 16 kHz

class MicTest : public StationTest {
protected:
    // Feeds pcm to the capture callback in blocks.
    // Whether the station wants the microphone, as the sound layer is told through the
    // steering.
    static std::shared_ptr<std::atomic<bool>> steer(Station& s) {
        auto wanted = std::make_shared<std::atomic<bool>>(false);
        s.SteerSound({[wanted](bool on) { wanted->store(on); }, nullptr});
        return wanted;
    }
    static void capture(Station& s, std::span<const int16_t> pcm) {
        for (size_t off = 0; off < pcm.size(); off += kBlock) {
            s.WriteMicrophone(pcm.subspan(off, std::min(kBlock, pcm.size() - off)));
        }
    }
    // Records pcm (5 s) and collects the playback, 20 ms per playback call, until the
    // test ends; the phases seen on the way are kept in `phases`.
    std::vector<int16_t> recordAndPlay(Station& s, std::span<const int16_t> pcm) {
        capture(s, pcm);
        EXPECT_TRUE(eventually([&] { return s.State().micTest == "playing"; }));
        std::vector<int16_t> out;
        for (int i = 0; i < 400 && !s.State().micTest.empty(); ++i) {
            clock->Advance(std::chrono::milliseconds(20));
            auto part = played(s);
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(s.State().micTest, "") << "the playback ends by itself";
        return out;
    }
    std::vector<int16_t> tone(size_t n, double hz, double amplitude) {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = int16_t(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
        return v;
    }
};

TEST_F(MicTest, FormOpenRunsTheMeterAndSendsNothing) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    VoicePath voice(*s);
    connect(*s);
    const auto wanted = steer(*s);
    const auto loud = tone(3200, 440, 20000);
    EXPECT_FALSE(wanted->load());
    capture(*s, loud);
    EXPECT_EQ(s->State().micLevel, 0);

    s->OpenConfig();
    EXPECT_TRUE(wanted->load());
    s->HoldButton();  // a press while the form is open does not transmit
    capture(*s, loud);
    EXPECT_GT(s->State().micLevel, 15000);
    EXPECT_TRUE(voice.take().empty());
    EXPECT_EQ(s->microphone().ring.size(), 0u) << "nothing waits for the session";
    s->ReleaseButton();

    ASSERT_FALSE(s->Cancel());
    EXPECT_FALSE(wanted->load());
    clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(s->State().micLevel, 0);
    s->HoldButton();
    EXPECT_TRUE(wanted->load());
    capture(*s, loud);
    EXPECT_FALSE(voice.take().empty()) << "after the form, an over sends again";
}

// The form that opens by itself on the first start, and the processing stages of the
// file, are in force from the start, before anything else changes.
TEST_F(MicTest, FromTheStartTheFirstFormRunsTheMeterAndTheStagesAreTheFiles) {
    auto first = make(std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->State().configOpen);
    EXPECT_TRUE(steer(*first)->load());
    capture(*first, tone(3200, 440, 20000));
    EXPECT_GT(first->State().micLevel, 15000);
    EXPECT_TRUE(first->ToggleHearYourself(first->Config().form));

    std::string text = configText();
    text.insert(text.rfind('}'), ",\"autoGain\":false");
    auto s = make(text);
    ASSERT_TRUE(s);
    EXPECT_FALSE(steer(*s)->load());
    EXPECT_FALSE(s->microphone().autoGain.load());
    EXPECT_TRUE(s->microphone().noiseSuppression.load());
}

// Processing off, half gain: what comes back is the recording at half level, shifted by
// the codec's delay and not the same samples (it went through the encoder and decoder).
TEST_F(MicTest, HearYourselfPlaysBackTheRecordingThroughGainAndCodec) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    VoicePath voice(*s);
    connect(*s);
    s->OpenConfig();
    ConfigForm f = s->Config().form;
    f.micGain = 50;
    f.autoGain = false;
    f.noiseSuppression = false;
    ASSERT_TRUE(s->ToggleHearYourself(f));
    EXPECT_EQ(s->State().micTest, "recording");
    // A rising and falling tone, so the comparison finds one alignment only.
    std::vector<int16_t> in(HearYourself::kSamples);
    double phase = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double hz = 300 + 900 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 40000));
        phase += 2 * std::numbers::pi * hz / 16000;
        in[i] = int16_t(12000 * std::sin(phase) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * double(i) / 7000)));
    }
    auto out = recordAndPlay(*s, in);
    ASSERT_EQ(out.size(), HearYourself::kSamples);
    EXPECT_TRUE(voice.take().empty());

    // The best alignment of out with in/2.
    double best = -1;
    size_t lag = 0;
    for (size_t d = 0; d < 400; ++d) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 8000; i < 72000; ++i) {
            const double x = in[i] / 2.0, y = out[i + d];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (double c = xy / std::sqrt(xx * yy); c > best) {
            best = c;
            lag = d;
        }
    }
    EXPECT_GT(best, 0.9);
    EXPECT_LT(best, 0.9999) << "the playback is not the recording itself";
    EXPECT_GT(lag, 0u) << "the codec delays the sound";
    double inE = 0, outE = 0;
    for (size_t i = 8000; i < 72000; ++i) {
        inE += double(in[i]) * in[i];
        outE += double(out[i + lag]) * out[i + lag];
    }
    EXPECT_NEAR(10 * std::log10(outE / inE), 20 * std::log10(0.5), 1.0);
}

// With the processing on, quiet speech over a fan comes back at the speech level sent.
TEST_F(MicTest, HearYourselfGoesThroughTheProcessing) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    s->OpenConfig();
    ASSERT_TRUE(s->ToggleHearYourself(s->Config().form));
    auto fx = mictest::loadFixture(ORVA_MIC_FIXTURE);
    ASSERT_GE(fx.noisy.size(), HearYourself::kSamples);
    std::span<const int16_t> in = std::span(fx.noisy).first(HearYourself::kSamples);
    auto out = recordAndPlay(*s, in);
    ASSERT_EQ(out.size(), HearYourself::kSamples);
    auto frames = mictest::classify(std::span(fx.clean).first(HearYourself::kSamples - 640));
    // The processing's frame and the codec's few samples of delay.
    std::span<const int16_t> aligned = std::span(out).subspan(320);
    EXPECT_NEAR(mictest::levelDBFS(in, frames.speech), mictest::kSpeechDBFS, 1.0);
    EXPECT_NEAR(mictest::levelDBFS(aligned, frames.speech), MicProcessor::kTargetDBFS, 3.0);
}

// The voice sent goes through the processing: quiet speech over a fan leaves at the
// speech level of the gain control, or as it came with the stages off.
TEST_F(MicTest, SentVoiceIsProcessed) {
    auto fx = mictest::loadFixture(ORVA_MIC_FIXTURE);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "processing on" : "processing off");
        std::string text = configText();
        if (!on) text.insert(text.rfind('}'), ",\"autoGain\":false,\"noiseSuppression\":false");
        auto s = make(text);
        ASSERT_TRUE(s);
        VoicePath voice(*s);
        connect(*s);
        s->HoldButton();
        auto dec = opus::Decoder::Create();
        ASSERT_TRUE(dec);
        std::vector<int16_t> sent;
        for (size_t off = 0; off < fx.noisy.size(); off += 3200) {
            capture(*s, std::span(fx.noisy).subspan(off, std::min<size_t>(3200, fx.noisy.size() - off)));
            for (auto& d : voice.take()) {
                auto packet = parseVoicePayload(std::span(d).subspan(6));
                ASSERT_TRUE(packet);
                auto pcm = dec->Decode(*packet);
                ASSERT_TRUE(pcm);
                sent.insert(sent.end(), pcm->begin(), pcm->end());
            }
        }
        ASSERT_GE(sent.size(), fx.clean.size() - 640);
        const size_t latency = on ? 320 : 0;
        auto frames = mictest::classify(std::span(fx.clean).first(sent.size() - latency));
        const double level = mictest::levelDBFS(std::span(sent).subspan(latency), frames.speech);
        // The codec at its low bit rate takes about 1 dB of the speech.
        EXPECT_NEAR(level, on ? MicProcessor::kTargetDBFS : mictest::kSpeechDBFS, on ? 3.0 : 2.0);
    }
}

TEST_F(MicTest, HearYourselfStopsWithASecondPressOrTheFormClosing) {
    auto s = makeConfigured();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ToggleHearYourself(ConfigForm{})) << "only while the form is open";
    EXPECT_EQ(s->State().micTest, "");
    const auto rec = tone(HearYourself::kSamples, 500, 8000);

    struct Case {
        const char* name;
        bool whilePlaying;
        std::function<void(Station&)> stop;
    };
    const Case cases[] = {
        {"second press while recording", false,
         [](Station& st) { EXPECT_FALSE(st.ToggleHearYourself(st.Config().form)); }},
        {"second press while playing", true,
         [](Station& st) { EXPECT_FALSE(st.ToggleHearYourself(st.Config().form)); }},
        {"cancel while recording", false, [](Station& st) { EXPECT_FALSE(st.Cancel()); }},
        {"cancel while playing", true, [](Station& st) { EXPECT_FALSE(st.Cancel()); }},
        {"save while playing", true, [](Station& st) { EXPECT_TRUE(st.Save(st.Config().form).has_value()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->OpenConfig();
        ASSERT_TRUE(s->ToggleHearYourself(s->Config().form));
        if (c.whilePlaying) {
            capture(*s, rec);
            ASSERT_TRUE(eventually([&] { return s->State().micTest == "playing"; }));
            (void)played(*s);  // the playback starts here
            clock->Advance(std::chrono::milliseconds(100));
            EXPECT_EQ(played(*s).size(), 1600u);
        } else {
            capture(*s, std::span(rec).first(16000));
        }
        c.stop(*s);
        EXPECT_EQ(s->State().micTest, "");
        capture(*s, rec);  // what the microphone brings after the stop is not recorded
        clock->Advance(std::chrono::seconds(6));
        EXPECT_TRUE(played(*s).empty()) << "nothing more is played";
        EXPECT_EQ(s->State().micTest, "");
        (void)s->Cancel();
    }
}

}  // namespace
}  // namespace station::testing
