// G.711 against spandsp, an independent implementation: every 16-bit input
// and every code word.
#include <gtest/gtest.h>

#include <cstdio>

#include <spandsp.h>

#include "voice/g711.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

TEST(XcheckG711, AlawEveryInputAndCode)
{
    int nMatched = 0;
    for (int x = -32768; x <= 32767; ++x) {
        const uint8_t u8Ours = G711_AlawFromLinear(static_cast<int16_t>(x));
        EXPECT_EQ(linear_to_alaw(x), u8Ours) << x;
        nMatched += linear_to_alaw(x) == u8Ours;
    }
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(alaw_to_linear(static_cast<uint8_t>(c)), G711_AlawToLinear(static_cast<uint8_t>(c))) << c;
    }
    std::printf("A-law: %d of 65536 inputs give spandsp's code word\n", nMatched);
}

// spandsp takes the magnitude of a negative sample before dropping the two
// low bits (-1 gives 0x7F, the negative zero), we floor first (-1 gives
// 0x7E): the two agree on every sample that is positive or a multiple of 4,
// and ours at x agrees with spandsp's at x - 3 everywhere else.
TEST(XcheckG711, UlawEveryInputAndCode)
{
    int nSame = 0, nShifted = 0;
    for (int x = -32768; x <= 32767; ++x) {
        const uint8_t u8Ours = G711_UlawFromLinear(static_cast<int16_t>(x));
        if (x >= 0 || x % 4 == 0) {
            EXPECT_EQ(linear_to_ulaw(x), u8Ours) << x;
            nSame += linear_to_ulaw(x) == u8Ours;
        } else {
            EXPECT_EQ(linear_to_ulaw(x - 3), u8Ours) << x;
            nShifted += linear_to_ulaw(x - 3) == u8Ours;
        }
    }
    int nRaw = 0;
    for (int x = -32768; x <= 32767; ++x) {
        nRaw += linear_to_ulaw(x) == G711_UlawFromLinear(static_cast<int16_t>(x));
    }
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(ulaw_to_linear(static_cast<uint8_t>(c)), G711_UlawToLinear(static_cast<uint8_t>(c))) << c;
    }
    std::printf(
        "mu-law: %d of 40960 positive or 4-multiple inputs identical, %d of 24576 other negatives "
        "equal spandsp at x - 3; %d of 65536 identical without the shift\n",
        nSame, nShifted, nRaw);
}

}  // namespace
