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
        s = makeConfigured();
        std::lock_guard l(s->mu);
        s->secure = true;
        s->udpKey = Bytes(16, 0x42);
        s->ivPrefix = Bytes(6, 0x17);
        s->rxCounter = 0;
    }
    // A datagram sealed as the reflector seals it (client ID 0 in the IV).
    Bytes sealed(uint32_t counter) {
        Bytes plain = {0, 1};
        return *sealDatagram(s->udpKey, s->ivPrefix, 0, counter, counterAAD(counter), plain);
    }
    bool accepts(uint32_t counter) {
        std::lock_guard l(s->mu);
        return s->openSecure(sealed(counter)).has_value();
    }
    std::shared_ptr<Station> s;
};

TEST_F(SealedWindow, TheLastCounterClosesTheWindowInsteadOfWrapping) {
    ASSERT_TRUE(accepts(0xFFFFFFF0u));
    ASSERT_TRUE(accepts(0xFFFFFFFFu));
    for (uint32_t counter : {0xFFFFFFFFu, 0xFFFFFFF0u, 0u, 1u, 0x7FFFFFFFu}) {
        EXPECT_FALSE(accepts(counter)) << "counter " << counter << " accepted after the last one";
    }
}

}  // namespace
}  // namespace station::testing
