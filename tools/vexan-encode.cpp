// vexan-encode: the offline reference for what a device should receive. Cuts
// the audio into 321-sample chunks exactly as vexan-send does (the last one
// padded with silence), encodes each into a voice frame and decodes it again.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "audioinput.h"
#include "hi_voice.h"
#include "libversion.h"
#include "cli.h"
#include "pcm.h"
#include "readfile.h"
#include "terminal.h"

using namespace vsatool;

namespace {

// The whole input is read into memory as 8000 Hz mono samples, by ReadRaw with --raw and through
// the audio loader otherwise. Encode then runs an encoder and a decoder side by side over it,
// writing the frames to disk as they are made and collecting the decoded samples. Those are
// written as a WAV file at the end, once the frames file has been closed without error. Helpers
// return false on failure; ReadRaw and ReadInput leave the message in strError for main, while
// Encode prints its own.
const char *const kTool = "vexan-encode";

struct Options {
    bool bRaw = false;
    bool bQuiet = false;
    std::string strInput, strFrames, strDecoded;
};

// Reads everything up to the end of the file or of standard input before converting, so the result
// does not depend on the sizes in which a pipe delivers its data.
bool ReadRaw(const std::string &strPath, std::vector<int16_t> &samples, std::string &strError)
{
    const int fd = strPath == "-" ? 0 : OpenForReading("audio", strPath, strError);
    if (fd < 0) return false;
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    long n = 0;
    while ((n = ReadSome(fd, block, sizeof block)) > 0) bytes.insert(bytes.end(), block, block + n);
    // Saved at once, because close may change errno before the message is built. It is used only
    // if the last read failed.
    const int nErr = errno;
    // Descriptor 0 was not opened here, so it is left open.
    if (fd != 0) close(fd);
    if (n < 0) {
        strError = CannotReadText("audio", strPath, nErr);
        return false;
    }
    // A trailing odd byte is kept as the low byte of a last sample, as the sender passes it on.
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = SampleFromBytes(bytes.data() + 2 * i);
    return true;
}

// Both ways lead to the same form of samples. The 0.0 asks for no gain, and a file that ends early
// is still encoded, with a warning on standard error.
bool ReadInput(const Options &opt, std::vector<int16_t> &samples, std::string &strError)
{
    if (opt.bRaw) return ReadRaw(opt.strInput, samples, strError);
    DecodedAudio audio;
    if (!LoadAudio8kMono(opt.strInput, 0.0, audio, strError)) return false;
    if (audio.bTruncated) {
        std::fprintf(stderr, "%s: warning: %s ends before the length its header declares; encoded what it holds\n",
                     kTool, opt.strInput.c_str());
    }
    samples.swap(audio.samples);
    return true;
}

// Encodes and decodes chunk by chunk; frames go to pFrames, the decoded audio to decoded.
bool Encode(const std::vector<int16_t> &samples, FILE *pFrames, std::vector<int16_t> &decoded, uint64_t &nFrames)
{
    // Both states live through the whole loop. The codec carries its prediction from one frame to
    // the next, so resetting either of them per chunk would change the output.
    HI_VOICE_STATE enc, dec;
    if (HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA) != HI_VOICE_OK ||
        HI_VOICE_DecReset(&dec, HI_VOICE_MODE_IMA) != HI_VOICE_OK) {
        std::fprintf(stderr, "%s: the codec refused mode %d\n", kTool, HI_VOICE_MODE_IMA);
        return false;
    }
    // 700 samples make three chunks: 321, 321 and 58, the last followed by 263 zeros from the
    // initializer of chunk. Empty input makes no frame and still succeeds, leaving an empty frames
    // file.
    for (size_t pos = 0; pos < samples.size(); pos += kFrameSamples) {
        int16_t chunk[kFrameSamples] = {};
        const size_t nTake = std::min<size_t>(kFrameSamples, samples.size() - pos);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                  samples.begin() + static_cast<std::ptrdiff_t>(pos + nTake), chunk);
        HI_VOICE_FRAME frame;
        int32_t rc = HI_VOICE_EncodeFrame(&enc, chunk, &frame, kFrameSamples);
        if (rc != HI_VOICE_OK) {
            std::fprintf(stderr, "%s: encoding chunk %" PRIu64 " failed (0x%08" PRIx32 ")\n", kTool, nFrames + 1,
                         static_cast<uint32_t>(rc));
            return false;
        }
        // Byte 2 of the frame holds the payload length in 16-bit words and the header adds 4
        // bytes. A 321-sample chunk has 4 + 320 / 2 = 164 payload bytes, or 82 words, so 168 bytes
        // are written.
        const size_t nBytes = 4 + 2u * frame.au8Data[2];
        std::fwrite(frame.au8Data, 1, nBytes, pFrames);
        int16_t pcm[HI_VOICE_MAX_SAMPLES];
        int16_t nCount = 0;
        rc = HI_VOICE_DecodeFrame(&dec, &frame, pcm, &nCount);
        if (rc != HI_VOICE_OK) {
            std::fprintf(stderr, "%s: decoding frame %" PRIu64 " failed (0x%08" PRIx32 ")\n", kTool, nFrames + 1,
                         static_cast<uint32_t>(rc));
            return false;
        }
        // The silence that fills the last chunk is decoded and kept too, so the result can be
        // longer than the input, as it is on a device that plays the padded frame.
        decoded.insert(decoded.end(), pcm, pcm + nCount);
        // Counted after both steps have succeeded, which is why the messages above name nFrames +
        // 1.
        ++nFrames;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    CLI::App app(
        "Encodes INPUT into the voice frames vexan-send would send for it,\n"
        "and writes the frames and their decoded audio (8000 Hz mono\n"
        "WAV). INPUT is read as vexan-send reads a file; with --raw it\n"
        "is raw 16-bit little-endian 8000 Hz mono PCM (- for standard\n"
        "input).");
    InitApp(app, kTool, VersionWithLibrary(), ExitStatusText(false));
    app.add_flag("--raw", opt.bRaw, "INPUT is raw 16-bit PCM");
    app.add_flag("-q,--quiet", opt.bQuiet, "no summary line");
    app.add_option("input", opt.strInput, "the audio to encode")->required()->type_name("INPUT");
    app.add_option("frames", opt.strFrames, "where the frames go, byte for byte")->required()->type_name("FRAMES-OUT");
    app.add_option("decoded", opt.strDecoded, "where their decoded audio goes")->required()->type_name("DECODED.wav");
    if (int rc = ParseCommandLine(app, kTool, argc, argv); rc >= 0) return rc;

    std::vector<int16_t> samples;
    std::string strError;
    // The input is read before the output is created, so an unreadable input does not truncate an
    // existing frames file.
    if (!ReadInput(opt, samples, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitInput;
    }
    FILE *pFrames = std::fopen(opt.strFrames.c_str(), "wb");
    if (pFrames == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kTool, opt.strFrames.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    std::vector<int16_t> decoded;
    uint64_t nFrames = 0;
    const bool bEncoded = Encode(samples, pFrames, decoded, nFrames);
    // The file is closed whether or not encoding worked. The message is limited to the case where
    // Encode succeeded, since Encode has already reported its own failure.
    if (std::fclose(pFrames) != 0 && bEncoded) {
        std::fprintf(stderr, "%s: writing %s failed\n", kTool, opt.strFrames.c_str());
        return kExitFailure;
    }
    if (!bEncoded) return kExitFailure;
    CWavWriter wav;
    if (!wav.Open(opt.strDecoded, kDeviceRate, 1, strError) || !wav.Write(decoded.data(), decoded.size()) ||
        !wav.Close()) {
        // Open puts its message in strError; if that is empty, the failure came from Write or
        // Close and the writer holds the text.
        std::fprintf(stderr, "%s: %s\n", kTool, strError.empty() ? wav.Error().c_str() : strError.c_str());
        return kExitFailure;
    }
    if (!opt.bQuiet) std::printf("%s: frames=%" PRIu64 " samples=%zu\n", kTool, nFrames, decoded.size());
    return kExitOk;
}
