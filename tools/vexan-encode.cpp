// vexan-encode: the offline reference for what a device should receive. Cuts
// the audio into 321-sample chunks exactly as vexan-send does (the last one
// padded with silence), encodes each into a voice frame and decodes it again.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hi_voice.h"
#include "toolcommon.h"

using namespace vsatool;

namespace {

const char *const kTool = "vexan-encode";

bool ReadRaw(const std::string &strPath, std::vector<int16_t> &samples, std::string &strError)
{
    FILE *pFile = strPath == "-" ? stdin : std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        strError = "cannot open " + strPath + ": " + std::strerror(errno);
        return false;
    }
    if (pFile == stdin) SetBinaryStdin();
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, pFile)) > 0) bytes.insert(bytes.end(), block, block + n);
    const bool bFailed = std::ferror(pFile) != 0;
    if (pFile != stdin) std::fclose(pFile);
    if (bFailed) {
        strError = "cannot read " + strPath;
        return false;
    }
    // A trailing odd byte is kept as the low byte of a last sample, as the sender passes it on.
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = SampleFromBytes(bytes.data() + 2 * i);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool bRaw = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raw") == 0)
            bRaw = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            paths.clear(), argc = 0;
        else
            paths.push_back(argv[i]);
    }
    if (paths.size() != 3) {
        std::fprintf(stderr,
                     "usage: %s [--raw] INPUT FRAMES-OUT DECODED-OUT.wav\n"
                     "Encodes INPUT (an audio file read as vexan-send reads it, or with --raw 16-bit\n"
                     "little-endian mono PCM, - for standard input) into the voice frames that\n"
                     "vexan-send would send, and writes the frames and their decoded audio.\n",
                     kTool);
        return kExitUsage;
    }
    std::vector<int16_t> samples;
    std::string strError, strNote;
    if (!(bRaw ? ReadRaw(paths[0], samples, strError) : LoadAudio8kMono(paths[0], samples, strError, strNote))) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitInput;
    }
    FILE *pFrames = std::fopen(paths[1].c_str(), "wb");
    if (pFrames == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kTool, paths[1].c_str(), std::strerror(errno));
        return kExitFailure;
    }
    HI_VOICE_STATE enc, dec;
    if (HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA) != HI_VOICE_OK ||
        HI_VOICE_DecReset(&dec, HI_VOICE_MODE_IMA) != HI_VOICE_OK) {
        std::fprintf(stderr, "%s: the codec refused mode %d\n", kTool, HI_VOICE_MODE_IMA);
        std::fclose(pFrames);
        return kExitFailure;
    }
    std::vector<int16_t> decoded;
    uint64_t nFrames = 0;
    for (size_t pos = 0; pos < samples.size(); pos += kChunkSamples) {
        int16_t chunk[kChunkSamples] = {};
        const size_t nTake = std::min<size_t>(kChunkSamples, samples.size() - pos);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                  samples.begin() + static_cast<std::ptrdiff_t>(pos + nTake), chunk);
        HI_VOICE_FRAME frame;
        int32_t rc = HI_VOICE_EncodeFrame(&enc, chunk, &frame, kChunkSamples);
        if (rc != HI_VOICE_OK) {
            std::fprintf(stderr, "%s: encoding chunk %" PRIu64 " failed (0x%08" PRIx32 ")\n", kTool, nFrames + 1,
                         static_cast<uint32_t>(rc));
            std::fclose(pFrames);
            return kExitFailure;
        }
        const size_t nBytes = 4 + 2u * frame.au8Data[2];
        std::fwrite(frame.au8Data, 1, nBytes, pFrames);
        int16_t pcm[HI_VOICE_MAX_SAMPLES];
        int16_t nCount = 0;
        rc = HI_VOICE_DecodeFrame(&dec, &frame, pcm, &nCount);
        if (rc != HI_VOICE_OK) {
            std::fprintf(stderr, "%s: decoding frame %" PRIu64 " failed (0x%08" PRIx32 ")\n", kTool, nFrames + 1,
                         static_cast<uint32_t>(rc));
            std::fclose(pFrames);
            return kExitFailure;
        }
        decoded.insert(decoded.end(), pcm, pcm + nCount);
        ++nFrames;
    }
    if (std::fclose(pFrames) != 0 || !WriteWav(paths[2], kRate, 1, decoded, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.empty() ? "writing the frames failed" : strError.c_str());
        return kExitFailure;
    }
    std::printf("%s: frames=%" PRIu64 " samples=%zu\n", kTool, nFrames, decoded.size());
    return kExitOk;
}
