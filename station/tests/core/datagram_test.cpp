// Acceptance of sealed voice datagrams: the replay window over the 32-bit counter.
#include <gtest/gtest.h>

#include <cstdint>

#include "station/cipher.hpp"
#include "station/tests/core/core_fixture.hpp"

namespace station::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class SealedWindow : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        link = std::make_unique<VoiceLink>(*clock, nullptr, net::Addr{}, 7, opus::Encoder{});
        link->seal(prefix, key);
    }
    // A datagram sealed as the reflector seals it (client ID 0 in the IV).
    Bytes sealed(uint32_t counter) {
        Bytes plain = {0, 1};
        return *sealDatagram(key, prefix, 0, counter, counterAAD(counter), plain);
    }
    bool accepts(uint32_t counter) {
        Bytes scratch;
        return link->receive(sealed(counter), false, scratch).kind == VoiceLink::Received::Counted;
    }
    const Bytes key = Bytes(16, 0x42), prefix = Bytes(6, 0x17);
    std::unique_ptr<VoiceLink> link;
};

TEST_F(SealedWindow, TheLastCounterClosesTheWindowInsteadOfWrapping) {
    ASSERT_TRUE(accepts(0xFFFFFFF0u));
    ASSERT_TRUE(accepts(0xFFFFFFFFu));
    for (uint32_t counter : {0xFFFFFFFFu, 0xFFFFFFF0u, 0u, 1u, 0x7FFFFFFFu}) {
        EXPECT_FALSE(accepts(counter)) << "counter " << counter << " accepted after the last one";
    }
}

// The last transmit counter of a key is used once; then nothing more is sent (a counter
// used again would repeat an IV) and the link says so, for the session to end.
TEST_F(StationTest, TheLastTransmitCounterEndsTheVoiceInsteadOfWrapping) {
    auto s = makeConfigured();
    VoicePath voice(*s);
    voice.link->seal(Bytes(6, 0x17), Bytes(16, 0x42), 0xFFFFFFFE);
    connect(*s);
    s->HoldButton();
    s->WriteMicrophone(std::vector<int16_t>(320 * 3, 1000));
    std::vector<uint32_t> counters;
    for (auto& d : voice.take()) counters.push_back(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
    EXPECT_EQ(counters, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));
    EXPECT_TRUE(voice.link->exhausted());
    s->WriteMicrophone(std::vector<int16_t>(320, 1000));
    s->ReleaseButton();
    EXPECT_TRUE(voice.take().empty()) << "no voice and no end of voice past the last counter";
}

}  // namespace
}  // namespace station::testing
