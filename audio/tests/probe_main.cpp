// Opens the sound devices the way the station does, runs them for a while, stops
// them and waits for the release. Exit status 0 when that worked, 1 when Start
// failed, 3 when the release did not finish. Usage: audio_probe [ms [native]];
// "native" opens the devices at their own default rate. Everything it says goes to stdout, so
// that anything on stderr came from the sound libraries.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string_view>
#include <thread>

#include "audio/device.hpp"

int main(int argc, char** argv) {
    const int ms = argc > 1 ? std::atoi(argv[1]) : 200;
    std::stop_source stop;
    std::promise<void> released;
    std::atomic<size_t> captured{0};
    std::atomic<size_t> asked{0};
    audio::Options opts;
    if (argc > 2 && std::string_view(argv[2]) == "native") opts.deviceRate = 0;
    opts.onReleased = [&] { released.set_value(); };
    auto started = audio::Start(
        stop.get_token(), [&](std::span<const int16_t> s) { captured += s.size(); },
        [&] {
            ++asked;
            return std::vector<int16_t>{};
        },
        std::move(opts));
    if (!started) {
        std::printf("could not open the audio device: %s\n", started.error().what());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.request_stop();
    if (released.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::printf("release did not finish\n");
        return 3;
    }
    std::printf("capture %d Hz x%d, playback %d Hz x%d, captured %zu samples, source asked %zu times\n",
                started->captureRate, started->captureChannels, started->playbackRate, started->playbackChannels,
                captured.load(), asked.load());
    return 0;
}
