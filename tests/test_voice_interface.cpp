// The HI_VOICE entry points: argument tests and their order, result codes,
// frame lengths, accepted lengths, and that failed calls write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hi_voice.h"
#include "wavbuilder.h"

namespace {

// Records and frames are filled with this byte before a call, and a byte that still holds it
// afterwards counts as not written.
constexpr uint8_t kSentinel = 0xA5;
// 23130 lies far above the largest count, 481, so it can't pass for a real sample count. It also
// fills sample buffers to show where decoding stopped.
constexpr int16_t kCountSentinel = 0x5A5A;

// Tests loop over this table, and the helpers below pick their formulas by these values. A mode
// added here needs its case in each of the three switches, or it falls into their default branch.
const int16_t kAllModes[] = {1, 2, 3, 4, 5, 6, 7, 35, 36, 37, 38, 39, 65, 66, 67, 68};
// Holds the neighbours of the three runs above (0 and 8, 34 and 40, 64 and 69) and both ends of
// the int16_t range, so a range test that is off by one shows up.
const int16_t kNotModes[] = {0, -1, 8, 34, 40, 64, 69, 97, 100, 32767, -32768};

struct Record {
    HI_VOICE_STATE state;
    // Filling the record before the reset makes visible which bytes the reset leaves alone.
    Record() { std::memset(&state, kSentinel, sizeof state); }
    int16_t Mode() const
    {
        int16_t nMode;
        // The mode word is the first two bytes in host byte order. Copying them out avoids
        // assuming that the record is aligned for int16_t.
        std::memcpy(&nMode, state.au8Data, sizeof nMode);
        return nMode;
    }
};

struct Frame {
    HI_VOICE_FRAME frame;
    Frame() { std::memset(&frame, kSentinel, sizeof frame); }
    uint8_t operator[](size_t i) const { return frame.au8Data[i]; }
    // Checks from byte nFrom to the end of the frame structure, so UntouchedFrom(0) means that
    // nothing at all was written.
    bool UntouchedFrom(size_t nFrom) const
    {
        for (size_t i = nFrom; i < sizeof frame; ++i) {
            if (frame.au8Data[i] != kSentinel) {
                return false;
            }
        }
        return true;
    }
};

// A well-formed frame of the given length whose payload bytes are all 0x11.
HI_VOICE_FRAME MakeFrame(int nLength, uint16_t nTypeWord = 0x0100, uint8_t u8LengthHigh = 0)
{
    HI_VOICE_FRAME frame;
    std::memset(&frame, 0x11, sizeof frame);
    // The type word goes in low byte first: the default 0x0100 becomes 0x00, 0x01, the same two
    // bytes the encoder test expects at the start of a frame.
    frame.au8Data[0] = static_cast<uint8_t>(nTypeWord & 0xFF);
    frame.au8Data[1] = static_cast<uint8_t>(nTypeWord >> 8);
    // Keeps the low 8 bits, which is enough for the lengths 0 to 255 used here. The high byte of
    // the length word is a separate argument so that a test can set it alone.
    frame.au8Data[2] = static_cast<uint8_t>(nLength);
    frame.au8Data[3] = u8LengthHigh;
    return frame;
}

int G726Bits(int16_t nMode)
{
    // The mask removes the 32 that separates the two groups: 36 & 31 is 4, which gives 2 bits.
    // Other modes also yield a number here, but a meaningless one, so callers must have ruled them
    // out.
    return (nMode & 31) - 2;  // 4..7 and 36..39 give 2..5
}

bool IsG726(int16_t nMode)
{
    return (nMode >= 4 && nMode <= 7) || (nMode >= 36 && nMode <= 39);
}

// Payload length that encoding n samples gives; -1 where the coder (mode 68) decides.
int ExpectedLength(int16_t nMode, int n)
{
    // Lengths count 16-bit words, not bytes, and the divisions round down, so samples that don't
    // fill a word add nothing to the length.
    switch (nMode) {
    case 1:
    case 2:
    case 65:
    case 66:
        // Two 8-bit codes fit a word: 81 samples give 40 words, which decode to 80 samples.
        return n / 2;
    case 3:
        // Four 4-bit codes fit a word, after two words of header. Three samples therefore give a
        // frame of 2 words with no codes in it.
        return n / 4 + 2;
    case 35:
        // One sample travels outside the 4-bit codes, hence n - 1: 321 samples give 320 / 4 + 2 =
        // 82 words, while 320 give 79 + 2 = 81.
        return (n - 1) / 4 + 2;
    case 67:
        // There are no header words here, so fewer than four samples give length 0, which the
        // decoder refuses.
        return n / 4;
    default:
        // The bits of all samples are packed together: 480 samples of 3 bits are 1440 bits, or 90
        // words.
        return IsG726(nMode) ? n * G726Bits(nMode) / 16 : -1;
    }
}

// The accepted lengths, listed as the frame format defines them.
std::vector<int> AcceptedLengths(int16_t nMode)
{
    // Each step used below is the number of words that holds 80 samples in its mode, such as 40
    // words at 8 bits or 15 words at 3 bits. Six steps make 480 samples.
    auto steps = [](int nStep) {
        std::vector<int> v;
        for (int k = 1; k <= 6; ++k) v.push_back(k * nStep);
        return v;
    };
    auto range = [](int nFrom, int nTo) {
        std::vector<int> v;
        for (int k = nFrom; k <= nTo; ++k) v.push_back(k);
        return v;
    };
    switch (nMode) {
    case 1:
    case 2:
    case 65:
    case 66:
        return steps(40);
    case 3:
    case 35:
        // Length 2 is the header alone and is still accepted. Length 122 carries 120 words of
        // codes, which is 480 samples in mode 3 and 481 in mode 35.
        return range(2, 122);
    case 67:
        return range(1, 120);
    case 4:
    case 36:
    case 68:
        return steps(10);
    case 5:
    case 37:
        return steps(15);
    case 6:
    case 38:
        return steps(20);
    default:
        return steps(25);  // 7, 39
    }
}

int ExpectedDecodedCount(int16_t nMode, int nLength)
{
    switch (nMode) {
    case 1:
    case 2:
    case 65:
    case 66:
        return 2 * nLength;
    case 3:
        return 4 * (nLength - 2);
    case 35:
        // The added 1 is the sample held outside the codes, so the shortest frame, 2 words, gives
        // one sample, and 122 words give the maximum of 481.
        return 4 * (nLength - 2) + 1;
    case 67:
        return 4 * nLength;
    case 68:
        return 8 * nLength;
    default:
        // Only the G.726 modes reach this branch, and the accepted lengths divide evenly: 15 words
        // at 3 bits are 240 / 3 = 80 samples.
        return 16 * nLength / G726Bits(nMode);
    }
}

TEST(VoiceVersion, CopiesTextAndNulOnly)
{
    EXPECT_EQ(-1, HI_VOICE_GetVersion(nullptr));
    char buffer[64];
    std::memset(buffer, kSentinel, sizeof buffer);
    ASSERT_EQ(0, HI_VOICE_GetVersion(buffer));
    EXPECT_STREQ("HI_VOICE_VERSION=VEXAN1_VOICELIB_V1.0.0.0", buffer);
    EXPECT_EQ(41u, std::strlen(buffer));
    // The text fills indexes 0 to 40 and the NUL index 41, so index 42 is the first byte that must
    // keep its fill. The cast is needed where char is signed, since 0xA5 would otherwise compare
    // as 165 against -91.
    EXPECT_EQ(static_cast<char>(kSentinel), buffer[42]);
}

TEST(VoiceReset, NullRecord)
{
    EXPECT_EQ(HI_VOICE_ERR_NULL_STATE, HI_VOICE_EncReset(nullptr, 1));
    EXPECT_EQ(HI_VOICE_ERR_NULL_STATE, HI_VOICE_DecReset(nullptr, 1));
    // Mode 8 is invalid too, so this shows that the null test comes before the mode test.
    EXPECT_EQ(HI_VOICE_ERR_NULL_STATE, HI_VOICE_EncReset(nullptr, 8));
}

TEST(VoiceReset, EveryModeOfTheTableIsStored)
{
    for (int16_t nMode : kAllModes) {
        Record enc, dec;
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc.state, nMode)) << nMode;
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec.state, nMode)) << nMode;
        EXPECT_EQ(nMode, enc.Mode());
        EXPECT_EQ(nMode, dec.Mode());
    }
}

TEST(VoiceReset, AdpcmAndG711TouchOnlyTheirFields)
{
    Record g711;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&g711.state, HI_VOICE_MODE_G711U));
    // The mode word takes bytes 0 and 1. For this mode the reset has no coder state to set, so
    // everything from byte 2 on must keep its fill.
    for (size_t i = 2; i < sizeof g711.state; ++i) ASSERT_EQ(kSentinel, g711.state.au8Data[i]) << i;

    for (int16_t nMode : {3, 35, 67}) {
        Record rec;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&rec.state, nMode));
        EXPECT_EQ(0, rec.state.au8Data[2]);  // predicted value
        EXPECT_EQ(0, rec.state.au8Data[3]);
        EXPECT_EQ(0, rec.state.au8Data[4]);  // step index
        // Bytes 2 to 4 are the whole coder state of these modes, and the reset must not clear
        // anything behind them.
        for (size_t i = 5; i < sizeof rec.state; ++i) ASSERT_EQ(kSentinel, rec.state.au8Data[i]) << i;
    }
}

TEST(VoiceReset, ValueOutsideTableStoresOnlyTheModeWordAndFailsLaterCalls)
{
    const int16_t samples[8] = {};
    for (int16_t nMode : kNotModes) {
        Record enc, dec;
        EXPECT_EQ(HI_VOICE_ERR_ENC_MODE, HI_VOICE_EncReset(&enc.state, nMode)) << nMode;
        EXPECT_EQ(HI_VOICE_ERR_DEC_MODE, HI_VOICE_DecReset(&dec.state, nMode)) << nMode;
        EXPECT_EQ(nMode, enc.Mode());
        EXPECT_EQ(nMode, dec.Mode());
        for (size_t i = 2; i < sizeof enc.state; ++i) ASSERT_EQ(kSentinel, enc.state.au8Data[i]);

        Frame out;
        // Pointers and count are valid here, which leaves the stored mode as the only possible
        // reason for the failure.
        EXPECT_EQ(HI_VOICE_ERR_ENC_MODE, HI_VOICE_EncodeFrame(&enc.state, samples, &out.frame, 8));
        EXPECT_TRUE(out.UntouchedFrom(0));

        // Type and length are valid as well (40 words suit several modes), so the decoder gets as
        // far as its mode test.
        HI_VOICE_FRAME in = MakeFrame(40);
        int16_t decoded[8];
        int16_t nCount = kCountSentinel;
        EXPECT_EQ(HI_VOICE_ERR_DEC_MODE, HI_VOICE_DecodeFrame(&dec.state, &in, decoded, &nCount));
        // Once the pointers have passed their tests, a failed decode sets the count to 0 and does
        // not leave the caller's old value.
        EXPECT_EQ(0, nCount);
    }
}

// Several faults at once: the first test in the documented order decides.
TEST(VoiceEncode, TestsInOrderAndNothingWritten)
{
    // The array holds just the permitted maximum. The cases with counts 482 and 32767 depend on
    // the encoder refusing them before it reads any samples.
    const int16_t samples[481] = {};
    Record good;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&good.state, HI_VOICE_MODE_IMA));
    Record bad;
    // The result is ignored because the reset is meant to fail. It still stores mode 8, and that
    // makes later calls on this record fail.
    HI_VOICE_EncReset(&bad.state, 8);

    struct Case {
        bool bState, bSamples, bFrame;
        int16_t nCount;
        bool bGoodMode;
        int32_t nExpected;
    };
    // The first four rows remove one fault at a time while the later ones stay, so each result
    // names the earliest fault left. The last two rows prove that 481 and 1 are valid counts: they
    // get past the count test and fail on the mode.
    const Case cases[] = {
        {false, false, false, 0, false, HI_VOICE_ERR_NULL_STATE},
        {true, false, false, 0, false, HI_VOICE_ERR_NULL_INPUT},
        {true, true, false, 0, false, HI_VOICE_ERR_NULL_OUTPUT},
        {true, true, true, 0, false, HI_VOICE_ERR_ENC_COUNT},
        {true, true, true, -1, true, HI_VOICE_ERR_ENC_COUNT},
        {true, true, true, 482, true, HI_VOICE_ERR_ENC_COUNT},
        {true, true, true, -32768, true, HI_VOICE_ERR_ENC_COUNT},
        {true, true, true, 32767, true, HI_VOICE_ERR_ENC_COUNT},
        {true, true, true, 481, false, HI_VOICE_ERR_ENC_MODE},
        {true, true, true, 1, false, HI_VOICE_ERR_ENC_MODE},
    };
    for (const Case &c : cases) {
        // Each case works on a copy, so a call that changed its record could not affect the next
        // case.
        Record rec = c.bGoodMode ? good : bad;
        const Record before = rec;
        Frame out;
        EXPECT_EQ(c.nExpected, HI_VOICE_EncodeFrame(c.bState ? &rec.state : nullptr, c.bSamples ? samples : nullptr,
                                                    c.bFrame ? &out.frame : nullptr, c.nCount))
            << "count " << c.nCount;
        EXPECT_TRUE(out.UntouchedFrom(0));
        EXPECT_EQ(0, std::memcmp(&before.state, &rec.state, sizeof rec.state));
    }
}

// Every mode and every count: the header, the length word, and not one byte
// written past the frame.
TEST(VoiceEncode, FrameLengthForEveryModeAndCount)
{
    const std::vector<int16_t> input = SpeechLike(481, 7);
    for (int16_t nMode : kAllModes) {
        // The record is reset once per mode and then carries its state through all 481 counts, so
        // the length must follow from mode and count, whatever the coder has adapted to.
        Record rec;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&rec.state, nMode));
        for (int n = 1; n <= 481; ++n) {
            Frame out;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&rec.state, input.data(), &out.frame, static_cast<int16_t>(n)))
                << "mode " << nMode << " count " << n;
            ASSERT_EQ(nMode, rec.Mode());
            const int nLength = ExpectedLength(nMode, n);
            if (nLength < 0) {
                continue;  // the mode-68 coder writes its own frame
            }
            ASSERT_EQ(0x00, out[0]);
            ASSERT_EQ(0x01, out[1]);
            // The length fits one byte for any count: the largest is 481 / 2 = 240 words.
            ASSERT_EQ(nLength, out[2]) << "mode " << nMode << " count " << n;
            ASSERT_EQ(0x00, out[3]);
            // The frame ends after 4 header bytes and two bytes per word. For 240 words that is
            // byte 484, and from there on the fill must remain.
            ASSERT_TRUE(out.UntouchedFrom(4 + 2 * static_cast<size_t>(nLength))) << "mode " << nMode << " count " << n;
        }
    }
}

TEST(VoiceEncode, ChunkOf321SamplesInMode35Is168Bytes)
{
    const std::vector<int16_t> input = SpeechLike(321, 3);
    Record rec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&rec.state, HI_VOICE_MODE_IMA));
    Frame out;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&rec.state, input.data(), &out.frame, 321));
    // 320 samples in 4-bit codes take 80 words, and 2 header words make 82.
    EXPECT_EQ(82, out[2]);
    EXPECT_EQ(168, 4 + 2 * out[2]);
    EXPECT_TRUE(out.UntouchedFrom(168));
}

TEST(VoiceDecode, NullArgumentsInOrderLeaveCountAlone)
{
    Record rec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&rec.state, HI_VOICE_MODE_G711A));
    HI_VOICE_FRAME in = MakeFrame(40);
    int16_t decoded[481];
    int16_t nCount = kCountSentinel;
    EXPECT_EQ(HI_VOICE_ERR_NULL_STATE, HI_VOICE_DecodeFrame(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(HI_VOICE_ERR_NULL_STATE, HI_VOICE_DecodeFrame(nullptr, &in, decoded, &nCount));
    // Input and output are both null here, and the input is reported.
    EXPECT_EQ(HI_VOICE_ERR_NULL_INPUT, HI_VOICE_DecodeFrame(&rec.state, nullptr, nullptr, &nCount));
    EXPECT_EQ(HI_VOICE_ERR_NULL_OUTPUT, HI_VOICE_DecodeFrame(&rec.state, &in, nullptr, &nCount));
    // A null count pointer shares the result code of a null sample buffer.
    EXPECT_EQ(HI_VOICE_ERR_NULL_OUTPUT, HI_VOICE_DecodeFrame(&rec.state, &in, decoded, nullptr));
    EXPECT_EQ(kCountSentinel, nCount);
}

// Type before length before mode before the mode's length rule.
TEST(VoiceDecode, HeaderTestsInOrder)
{
    Record good;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&good.state, HI_VOICE_MODE_G711A));
    Record bad;
    HI_VOICE_DecReset(&bad.state, 8);

    struct Case {
        uint16_t nTypeWord;
        int nLength;
        bool bGoodMode;
        int32_t nExpected;
    };
    // Rows with several faults fix the order: length 0 fails before the bad mode is noticed, but
    // length 41 fails on the mode first, because whether 41 is acceptable depends on the mode. The
    // accepted row 0x01FF shows that the low byte of the type word is not tested.
    const Case cases[] = {
        {0x0000, 40, true, HI_VOICE_ERR_DEC_TYPE},
        {0x0200, 40, true, HI_VOICE_ERR_DEC_TYPE},
        {0x0300, 40, true, HI_VOICE_ERR_DEC_TYPE},
        {0xFE00, 40, true, HI_VOICE_ERR_DEC_TYPE},
        {0x0000, 0, false, HI_VOICE_ERR_DEC_TYPE},
        {0x0100, 0, false, HI_VOICE_ERR_DEC_LENGTH},
        {0x0100, 0, true, HI_VOICE_ERR_DEC_LENGTH},
        {0x0100, 41, false, HI_VOICE_ERR_DEC_MODE},
        {0x0100, 40, false, HI_VOICE_ERR_DEC_MODE},
        {0x0100, 41, true, HI_VOICE_ERR_DEC_LENGTH},
        {0x01FF, 40, true, HI_VOICE_OK},
        {0xFD00, 40, true, HI_VOICE_OK},
    };
    for (const Case &c : cases) {
        Record rec = c.bGoodMode ? good : bad;
        HI_VOICE_FRAME in = MakeFrame(c.nLength, c.nTypeWord);
        std::vector<int16_t> decoded(481, kCountSentinel);
        int16_t nCount = kCountSentinel;
        EXPECT_EQ(c.nExpected, HI_VOICE_DecodeFrame(&rec.state, &in, decoded.data(), &nCount))
            << std::hex << c.nTypeWord << " length " << std::dec << c.nLength;
        // 40 words of two samples each give 80.
        EXPECT_EQ(c.nExpected == HI_VOICE_OK ? 80 : 0, nCount);
        if (c.nExpected != HI_VOICE_OK) {
            EXPECT_EQ(std::vector<int16_t>(481, kCountSentinel), decoded);
        }
    }
}

// For every mode, exactly the listed lengths decode, to the listed number of
// samples; every other length fails with count 0 and writes nothing.
TEST(VoiceDecode, AcceptedLengthsOfEveryMode)
{
    for (int16_t nMode : kAllModes) {
        const std::vector<int> accepted = AcceptedLengths(nMode);
        // These are all the values the low byte of the length word can take.
        for (int nLength = 0; nLength <= 255; ++nLength) {
            // A fresh record for each length keeps earlier decodes from influencing the result.
            Record rec;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&rec.state, nMode));
            const Record before = rec;
            HI_VOICE_FRAME in = MakeFrame(nLength);
            // The buffer is longer than the 481 samples a frame can give, so samples written past
            // the expected count land inside it and are found by the check below.
            std::vector<int16_t> decoded(600, kCountSentinel);
            int16_t nCount = kCountSentinel;
            const int32_t nResult = HI_VOICE_DecodeFrame(&rec.state, &in, decoded.data(), &nCount);
            const bool bAccepted = std::find(accepted.begin(), accepted.end(), nLength) != accepted.end();
            if (bAccepted) {
                ASSERT_EQ(HI_VOICE_OK, nResult) << "mode " << nMode << " length " << nLength;
                const int nExpected = ExpectedDecodedCount(nMode, nLength);
                ASSERT_EQ(nExpected, nCount) << "mode " << nMode << " length " << nLength;
                ASSERT_LE(nCount, 481);
                for (size_t i = static_cast<size_t>(nExpected); i < decoded.size(); ++i) {
                    ASSERT_EQ(kCountSentinel, decoded[i]) << "mode " << nMode << " length " << nLength;
                }
            } else {
                ASSERT_EQ(HI_VOICE_ERR_DEC_LENGTH, nResult) << "mode " << nMode << " length " << nLength;
                ASSERT_EQ(0, nCount);
                ASSERT_EQ(std::vector<int16_t>(600, kCountSentinel), decoded);
                // A refused frame must also leave the decoder state as it was, so that decoding
                // can go on with the next frame.
                ASSERT_EQ(0, std::memcmp(&before.state, &rec.state, sizeof rec.state));
            }
        }
    }
}

TEST(VoiceDecode, HighByteOfLengthWordIgnored)
{
    Record rec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&rec.state, HI_VOICE_MODE_G711A));
    HI_VOICE_FRAME in = MakeFrame(40, 0x0100, 0x01);  // length word 0x0128 is 0x128 with length 40
    in.au8Data[2] = 0x28;
    int16_t decoded[481];
    int16_t nCount = 0;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&rec.state, &in, decoded, &nCount));
    // Read as a full word the length would be 0x128 = 296, beyond the 240 words this mode accepts,
    // so a success with 80 samples shows that the low byte alone counts.
    EXPECT_EQ(80, nCount);
}

// Round trips through the interface where the frame length and the decoded
// count follow from the count alone.
TEST(VoiceRoundTrip, CountsThatDecodeAndCountsThatDoNot)
{
    struct Case {
        int16_t nMode;
        int16_t nCount;
        int32_t nDecodeResult;
        int nDecoded;
    };
    // Encoding succeeds in all rows, even where the decoder then refuses the frame: 100 G.711
    // samples make 50 words, which is no multiple of 40. Three samples give 2 header words in
    // DVI4, a valid frame of no samples, but length 0 in the stream mode, which fails.
    const Case cases[] = {
        {HI_VOICE_MODE_G711A, 81, HI_VOICE_OK, 80},
        {HI_VOICE_MODE_G711A, 100, HI_VOICE_ERR_DEC_LENGTH, 0},
        {HI_VOICE_MODE_G711U_SWAP, 480, HI_VOICE_OK, 480},
        {HI_VOICE_MODE_IMA, 321, HI_VOICE_OK, 321},
        {HI_VOICE_MODE_IMA, 320, HI_VOICE_OK, 317},
        {HI_VOICE_MODE_IMA, 481, HI_VOICE_OK, 481},
        {HI_VOICE_MODE_IMA, 1, HI_VOICE_OK, 1},
        {HI_VOICE_MODE_DVI4, 481, HI_VOICE_OK, 480},
        {HI_VOICE_MODE_DVI4, 3, HI_VOICE_OK, 0},
        {HI_VOICE_MODE_DVI4_STREAM, 3, HI_VOICE_ERR_DEC_LENGTH, 0},
        {HI_VOICE_MODE_DVI4_STREAM, 480, HI_VOICE_OK, 480},
        {HI_VOICE_MODE_DVI4_STREAM, 481, HI_VOICE_OK, 480},
    };
    const std::vector<int16_t> input = SpeechLike(481, 11);
    for (const Case &c : cases) {
        Record enc, dec;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc.state, c.nMode));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec.state, c.nMode));
        Frame out;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc.state, input.data(), &out.frame, c.nCount));
        int16_t decoded[481];
        int16_t nCount = kCountSentinel;
        EXPECT_EQ(c.nDecodeResult, HI_VOICE_DecodeFrame(&dec.state, &out.frame, decoded, &nCount))
            << "mode " << c.nMode << " count " << c.nCount;
        EXPECT_EQ(c.nDecoded, nCount) << "mode " << c.nMode << " count " << c.nCount;
    }
}

// The record may sit at any address: a record one byte off alignment gives
// the same frames, samples and record bytes as an aligned one.
TEST(VoiceRecord, MisalignedRecordBehavesAlike)
{
    const std::vector<int16_t> input = SpeechLike(4 * 320, 5);
    // The G.726 modes and mode 68 are not in this list, so the test says nothing about them.
    for (int16_t nMode : {1, 2, 3, 35, 65, 66, 67}) {
        alignas(8) uint8_t au8Space[2 * sizeof(HI_VOICE_STATE) + 16];
        HI_VOICE_STATE *pEncOdd = reinterpret_cast<HI_VOICE_STATE *>(au8Space + 1);
        // The first record covers bytes 1 to sizeof(HI_VOICE_STATE). This one starts two bytes
        // after its end, and the 16 spare bytes of the array leave room for it.
        HI_VOICE_STATE *pDecOdd = reinterpret_cast<HI_VOICE_STATE *>(au8Space + sizeof(HI_VOICE_STATE) + 3);
        std::memset(au8Space, 0, sizeof au8Space);
        Record enc, dec;
        // The whole records are compared below, and a reset leaves some bytes alone. Both sides
        // must therefore start from the same fill, and the sentinel in Record would differ from
        // the zeros in au8Space.
        std::memset(&enc.state, 0, sizeof enc.state);
        std::memset(&dec.state, 0, sizeof dec.state);
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(pEncOdd, nMode));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(pDecOdd, nMode));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc.state, nMode));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec.state, nMode));
        for (int k = 0; k < 4; ++k) {
            // State carries over from chunk to chunk, so a difference in the stored state would
            // also show in later frames. 320 samples give a length that each of the listed modes
            // can decode.
            const int16_t *pChunk = input.data() + 320 * k;
            Frame a, b;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(pEncOdd, pChunk, &a.frame, 320));
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc.state, pChunk, &b.frame, 320));
            // Both frames began with the same fill, so this compares the extent of what was
            // written as well as its content.
            ASSERT_EQ(0, std::memcmp(&a.frame, &b.frame, sizeof a.frame)) << "mode " << nMode;
            int16_t sa[481], sb[481];
            int16_t na = 0, nb = 0;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(pDecOdd, &a.frame, sa, &na));
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec.state, &b.frame, sb, &nb));
            ASSERT_EQ(na, nb);
            ASSERT_EQ(0, std::memcmp(sa, sb, sizeof(int16_t) * static_cast<size_t>(na)));
            ASSERT_EQ(0, std::memcmp(pEncOdd, &enc.state, sizeof enc.state));
            ASSERT_EQ(0, std::memcmp(pDecOdd, &dec.state, sizeof dec.state));
        }
    }
}

}  // namespace

// A record the host filled by hand after the reset (any bytes behind the mode
// word) still gives frames and sample counts of the mode's own sizes, and
// nothing is written past them. The sanitizer build also catches undefined
// arithmetic on such states.
TEST(VoiceRecord, HandFilledCoderStateStaysWithinTheModesSizes)
{
    // Each value is repeated over the whole state. In the ADPCM modes this puts values such as
    // 0xFF or 0x7F in the step index, beyond the 0 to 88 of the IMA step table.
    const uint8_t kFills[] = {0x00, 0xFF, 0x7F, 0x80, 0x55, 0x1F, 0x3C, 0x0F};
    int16_t anSamples[HI_VOICE_MAX_SAMPLES];
    for (int i = 0; i < HI_VOICE_MAX_SAMPLES; ++i) {
        // Neighbouring samples have opposite signs, and their size wraps within 0 to 32767: i = 33
        // gives 32241, i = 34 gives -450. The remainder is taken before the sign, so the value
        // fits int16_t.
        anSamples[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * (i * 977 % 32768));
    }
    for (int16_t nMode : kAllModes) {
        for (uint8_t u8Fill : kFills) {
            // The int conversion prints the fill as a number, since a uint8_t would be streamed as
            // a character.
            SCOPED_TRACE(testing::Message() << "mode " << nMode << " fill " << int{u8Fill});
            Record enc;
            ASSERT_EQ(HI_VOICE_EncReset(&enc.state, nMode), HI_VOICE_OK);
            // The fill comes after the reset and skips the two mode bytes, because overwriting
            // them would make the encoder fail on its mode test.
            std::memset(enc.state.au8Data + 2, u8Fill, sizeof enc.state.au8Data - 2);
            Frame out;
            ASSERT_EQ(HI_VOICE_EncodeFrame(&enc.state, anSamples, &out.frame, HI_VOICE_MAX_SAMPLES), HI_VOICE_OK);
            if (ExpectedLength(nMode, HI_VOICE_MAX_SAMPLES) >= 0) {
                EXPECT_EQ(out[2], ExpectedLength(nMode, HI_VOICE_MAX_SAMPLES));
            }
            // For mode 68 no length can be computed beforehand, so this check relies on the length
            // byte the coder itself wrote.
            EXPECT_TRUE(out.UntouchedFrom(4 + 2 * size_t{out[2]}));

            // The lists are in ascending order, so the last entry is the longest frame the mode
            // accepts.
            const int nLength = AcceptedLengths(nMode).back();
            Record dec;
            ASSERT_EQ(HI_VOICE_DecReset(&dec.state, nMode), HI_VOICE_OK);
            std::memset(dec.state.au8Data + 2, u8Fill, sizeof dec.state.au8Data - 2);
            HI_VOICE_FRAME frame = MakeFrame(nLength);
            // Eight samples beyond the maximum catch a decoder that writes slightly too far, even
            // in mode 35, which fills all 481.
            int16_t anOut[HI_VOICE_MAX_SAMPLES + 8];
            for (int16_t &n : anOut) n = kCountSentinel;
            int16_t nCount = 0;
            ASSERT_EQ(HI_VOICE_DecodeFrame(&dec.state, &frame, anOut, &nCount), HI_VOICE_OK);
            EXPECT_EQ(nCount, ExpectedDecodedCount(nMode, nLength));
            for (size_t i = static_cast<size_t>(nCount); i < sizeof anOut / sizeof anOut[0]; ++i) {
                ASSERT_EQ(anOut[i], kCountSentinel) << "sample " << i;
            }
        }
    }
}
