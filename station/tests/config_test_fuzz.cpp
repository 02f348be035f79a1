// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Robustness of the configuration reader: mutated, truncated, deeply nested and large
// inputs must never crash it, and loading must never leave a temporary file behind or
// change a file it could not decode.
#include <gtest/gtest.h>

#include <random>

#include "station/config.hpp"
#include "station/tests/config_test_util.hpp"

namespace station {
namespace {

const std::string kValid =
    "{\"host\": \"reflector.example\", \"port\": 5300, \"callsign\": \" q0xyz-7 \", \"authKey\": \"k\\u00e9y\","
    " \"talkGroup\": 91, \"protocol\": \"v3\", \"certificateDir\": \"certs\", \"enableLogging\": true,"
    " \"logFile\": \"/tmp/orva.log\", \"extra\": [1, {\"a\": null}, -2.5e3]}";

// Inputs made from the valid file: every truncation, byte flips, inserted and deleted
// bytes, plus deep nesting and a few megabytes of noise.
std::vector<std::string> inputs() {
    std::vector<std::string> out;
    std::mt19937 rng(20260102);
    for (size_t n = 0; n <= kValid.size(); ++n) out.push_back(kValid.substr(0, n));
    const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\n\t\x01\x80\xc3\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string s = kValid;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t pos = rng() % s.size();
            switch (rng() % 3) {
                case 0:
                    s[pos] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    s.insert(s.begin() + static_cast<long>(pos), alphabet[rng() % alphabet.size()]);
                    break;
                default:
                    s.erase(pos, 1 + rng() % 3);
                    break;
            }
            if (s.empty()) s = "{";
        }
        out.push_back(std::move(s));
    }
    out.push_back(std::string(100000, '['));
    out.push_back("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    out.push_back(std::string(50000, '{') + "\"a\":");
    std::string noise(5 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    out.push_back(noise);
    std::string bigString =
        "{\"host\":\"" + std::string(5 << 20, 'h') + "\",\"callsign\":\"" + std::string(1 << 20, 'Q') + "\"}";
    out.push_back(bigString);
    return out;
}

TEST(ConfigRobustness, NeverCrashesAndNeverCorruptsUndecodableFiles) {
    testutil::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    std::string path = dir.file("station.json");
    size_t rewritten = 0;
    for (const std::string& in : inputs()) {
        // Reading for the window: any answer, no crash, no write.
        auto r = parseConfig(path, in, false);
        if (r && r->ok) {
            EXPECT_TRUE(r->message.empty() || !r->message.starts_with("the file could not be read"));
        }

        testutil::writeFile(path, in, 0640);
        bool decodable = decodeShape(in).has_value();
        auto loaded = loadConfig(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
        std::string after = testutil::readFile(path);
        ASSERT_TRUE(testutil::tempFiles(dir.path()).empty());
        if (!decodable) {
            ASSERT_EQ(after, in);
            ASSERT_FALSE(loaded->ok);
            continue;
        }
        if (after != in) {
            ++rewritten;
            // A rewrite holds all nine members and keeps the mode.
            auto shape = decodeShape(after);
            ASSERT_TRUE(shape.has_value()) << after;
            for (const std::string* m :
                 {&shape->host, &shape->port, &shape->callsign, &shape->authKey, &shape->talkGroup, &shape->protocol,
                  &shape->certificateDir, &shape->enableLogging, &shape->logFile}) {
                ASSERT_FALSE(m->empty()) << after;
            }
            ASSERT_EQ(testutil::modeOf(path), 0640u);
        }
    }
    EXPECT_GT(rewritten, 0u);  // the mutations did reach the repair path
}

}  // namespace
}  // namespace station
