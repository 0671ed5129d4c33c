// HI_VOICE_TransCodeFrame over any frame in every transcoding mode, from reset
// or overwritten transcoding records. A frame sits in a heap block of exactly
// the bytes the call may use: its own 4 + 2 * length (at most an HI_VOICE_FRAME,
// so a length byte above 240 must not take the call past it), plus the 4 bytes
// by which mode 99 lengthens it; with an overwritten record, room for the
// largest frame that the record's encoder can write.
//
// Input: transcoding mode selector; flags (bit 0: overwrite encoder record
// bytes; bit 1: overwrite decoder record bytes); record pieces; then up to
// eight frames, each its 4 header bytes and 2 * length payload bytes.
#include "fuzz/fuzzinput.h"

namespace {

constexpr int kMaxFrames = 8;

int16_t RecordMode(const uint8_t *pRecord)
{
    int16_t nMode;
    std::memcpy(&nMode, pRecord, sizeof nMode);
    return nMode;
}

void TranscodeOne(HI_VOICE_TRANS_STATE &state, CFuzzInput &in, bool bTampered)
{
    uint8_t header[4];
    in.Bytes(header, sizeof header);
    const int nLength = header[2];
    // No frame is larger than an HI_VOICE_FRAME, whatever its length byte says.
    const size_t nInBytes = std::min<size_t>(4 + 2 * static_cast<size_t>(nLength), HI_VOICE_MAX_FRAME_BYTES);
    const int16_t nWork = RecordMode(state.au8Data);
    size_t nBytes = nInBytes;
    if (nWork == 3) nBytes = bTampered ? std::max<size_t>(nInBytes, FuzzLargestFrame(3)) : nInBytes + 4;
    if (nWork == 4 && bTampered) nBytes = std::max<size_t>(nInBytes, FuzzLargestFrame(4));
    CExactBuffer frame(nBytes);
    std::memset(frame.Data(), 0, nBytes);
    std::memcpy(frame.Data(), header, sizeof header);
    in.Bytes(frame.Data() + 4, nInBytes - 4);
    std::vector<uint8_t> before(frame.Data(), frame.Data() + nBytes);

    int32_t nResult = HI_VOICE_TransCodeFrame(&state, reinterpret_cast<HI_VOICE_FRAME *>(frame.Data()));

    if (nWork < 1 || nWork > 4) {
        FUZZ_CHECK(nResult == HI_VOICE_ERR_TRANS_MODE);
        FUZZ_CHECK(std::memcmp(before.data(), frame.Data(), nBytes) == 0);
        return;
    }
    FUZZ_CHECK(nResult == HI_VOICE_OK);
    const uint8_t *pOut = frame.Data();
    if (nWork == 1 || nWork == 2) {
        // Header alone, payload words byte-swapped: swapping again restores the frame.
        FUZZ_CHECK(std::memcmp(before.data(), pOut, 4) == 0);
        const int nWords = static_cast<int>(nInBytes - 4) / 2;
        for (int i = 0; i < nWords; ++i) {
            FUZZ_CHECK(pOut[4 + 2 * i] == before[5 + 2 * i] && pOut[5 + 2 * i] == before[4 + 2 * i]);
        }
        return;
    }
    if (bTampered) return;
    // From a reset record: a frame the decoder takes comes back in the base mode.
    const bool bTypeOk = (header[1] & 0x03) == 0x01;
    const int nDecoded = FuzzDecodedCount(nWork == 3 ? 67 : 68, nLength);
    if (!bTypeOk || nDecoded < 0) {
        FUZZ_CHECK(std::memcmp(before.data(), pOut, nBytes) == 0);
        return;
    }
    FUZZ_CHECK(pOut[0] == 0x00 && pOut[1] == 0x01 && pOut[3] == 0x00);
    FUZZ_CHECK(pOut[2] == (nWork == 3 ? nLength + 2 : nLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    uint8_t nSel = in.Byte();
    const int16_t nMode = nSel >= 240 ? in.S16() : static_cast<int16_t>(97 + nSel % 4);
    const uint8_t nFlags = in.Byte();
    HI_VOICE_TRANS_STATE state;
    std::memset(&state, 0xA5, sizeof state);
    int32_t nReset = HI_VOICE_TransCodeReset(&state, nMode);
    FUZZ_CHECK((nReset == HI_VOICE_OK) == (nMode >= 97 && nMode <= 100));
    if (nReset != HI_VOICE_OK) std::memset(&state, 0, sizeof state);  // never reset: mode word 0
    FuzzLoadRecord(in, state.au8Data, (nFlags & 1) != 0);
    FuzzLoadRecord(in, state.au8Data + HI_VOICE_TRANS_DEC_OFFSET, (nFlags & 2) != 0);
    const bool bTampered = (nFlags & 3) != 0 || nReset != HI_VOICE_OK;
    for (int i = 0; i < kMaxFrames && !in.Empty(); ++i) TranscodeOne(state, in, bTampered);
    return 0;
}
