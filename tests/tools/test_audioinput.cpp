// The shared audio input where the tools' end-to-end tests do not reach it:
// memory sources (the gateway's), the length a header declares against what
// arrives, streams through a pipe, and the writer's header between updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audioinput.h"

using namespace vsatool;

namespace {

std::string TempPath(const char *szName)
{
    return ::testing::TempDir() + "vsa_audioinput_" + std::to_string(getpid()) + "_" + szName;
}

// A 16-bit mono WAV file's bytes, through the writer under test.
std::vector<uint8_t> MakeWav(uint32_t nRate, size_t nFrames)
{
    std::vector<int16_t> pcm(nFrames);
    for (size_t i = 0; i < nFrames; ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    const std::string strPath = TempPath("make.wav");
    CWavWriter wav;
    std::string strError;
    EXPECT_TRUE(wav.Open(strPath, nRate, 1, strError)) << strError;
    EXPECT_TRUE(wav.Write(pcm.data(), pcm.size()));
    EXPECT_TRUE(wav.Close());
    std::ifstream in(strPath, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(strPath.c_str());
    return bytes;
}

void PutLe32(std::vector<uint8_t> &bytes, size_t nAt, uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes[nAt + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes what a writer thread puts into a pipe; the frames read and the decoder's verdict.
struct StreamResult {
    bool bOpened = false;
    int64_t nDeclared = 0;
    int64_t nRead = 0;
    bool bTruncated = false;
};

StreamResult DecodeThroughPipe(const std::vector<uint8_t> &bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        // In uneven pieces, as a process writing to a pipe would.
        for (size_t nPos = 0; nPos < bytes.size();) {
            const size_t nTake = std::min<size_t>(bytes.size() - nPos, 1000 + nPos % 777);
            if (write(fds[1], bytes.data() + nPos, nTake) != static_cast<ssize_t>(nTake)) break;
            nPos += nTake;
        }
        close(fds[1]);
    });
    StreamResult result;
    uint8_t sig[kSignatureBytes];
    const ssize_t nSig = read(fds[0], sig, sizeof sig);
    CAudioDecoder decoder;
    std::string strError;
    result.bOpened = nSig == 4 && decoder.OpenStream(fds[0], sig, 4, "pipe", strError);
    if (result.bOpened) {
        result.nDeclared = decoder.Format().nFrames;
        std::vector<float> block(256);
        for (long n = 0; (n = decoder.ReadFloat(block.data(), block.size())) > 0;) result.nRead += n;
        result.bTruncated = decoder.Truncated();
    }
    // Drain whatever the decoder left, so the writer never blocks.
    uint8_t sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(fds[0]);
    return result;
}

}  // namespace

TEST(AudioInput, MemoryWavCutShortIsTruncatedAndKeepsWhatItHolds)
{
    const std::vector<uint8_t> whole = MakeWav(8000, 4000);
    ASSERT_EQ(whole.size(), 44u + 8000u);
    struct Row {
        size_t nBytes;
        size_t nSamples;
        bool bTruncated;
    };
    // The whole file; cut inside a sample; cut at a sample boundary.
    for (const Row &row : {Row{whole.size(), 4000, false}, Row{44 + 2001, 1000, true}, Row{44 + 6000, 3000, true}}) {
        DecodedAudio audio;
        std::string strError;
        ASSERT_TRUE(DecodeMemory8kMono(whole.data(), row.nBytes, 0.0, audio, strError)) << strError;
        EXPECT_EQ(audio.samples.size(), row.nSamples) << row.nBytes;
        EXPECT_EQ(audio.bTruncated, row.bTruncated) << row.nBytes;
    }
}

TEST(AudioInput, PipeStreamsKnownPlaceholderAndCutLengths)
{
    const std::vector<uint8_t> whole = MakeWav(22050, 30000);
    // A streaming writer's placeholder sizes, as espeak-ng --stdout writes them.
    std::vector<uint8_t> placeholder = whole;
    PutLe32(placeholder, 4, 0x7ffff024);
    PutLe32(placeholder, 40, 0x7ffff000);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 44 + 2 * 20000);

    const StreamResult w = DecodeThroughPipe(whole);
    ASSERT_TRUE(w.bOpened);
    EXPECT_EQ(w.nDeclared, 30000);
    EXPECT_EQ(w.nRead, 30000);
    EXPECT_FALSE(w.bTruncated);

    const StreamResult p = DecodeThroughPipe(placeholder);
    ASSERT_TRUE(p.bOpened);
    EXPECT_EQ(p.nDeclared, -1);
    EXPECT_EQ(p.nRead, 30000);
    EXPECT_FALSE(p.bTruncated);

    const StreamResult c = DecodeThroughPipe(cut);
    ASSERT_TRUE(c.bOpened);
    EXPECT_EQ(c.nRead, 20000);
    EXPECT_TRUE(c.bTruncated);
}

TEST(AudioInput, ContainerSignatures)
{
    const struct {
        const char *szBytes;
        bool bContainer;
    } rows[] = {{"RIFF", true}, {"RF64", true},      {"fLaC", true},     {"OggS", true},
                {"FORM", true}, {"\0\0\0\0", false}, {"ID3\x04", false}, {"riFF", false}};
    for (const auto &row : rows) {
        EXPECT_EQ(IsContainerSignature(reinterpret_cast<const uint8_t *>(row.szBytes), 4), row.bContainer)
            << row.szBytes;
    }
    EXPECT_FALSE(IsContainerSignature(reinterpret_cast<const uint8_t *>("RIF"), 3));
}

TEST(AudioInput, WriterHeaderCountsWhatTheLastUpdateSaw)
{
    const std::string strPath = TempPath("update.wav");
    CWavWriter wav;
    std::string strError;
    ASSERT_TRUE(wav.Open(strPath, 8000, 1, strError)) << strError;
    const std::vector<int16_t> pcm(321, 1000);
    const auto framesOnDisk = [&] {
        CAudioDecoder decoder;
        std::string strOpen;
        return decoder.OpenFile(strPath, strOpen) ? decoder.Format().nFrames : -1;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(wav.Write(pcm.data(), pcm.size()));
    ASSERT_TRUE(wav.UpdateHeader());
    EXPECT_EQ(framesOnDisk(), 5 * 321);
    ASSERT_TRUE(wav.Write(pcm.data(), pcm.size()));
    ASSERT_TRUE(wav.UpdateHeader());
    EXPECT_EQ(framesOnDisk(), 6 * 321);
    EXPECT_TRUE(wav.Close());
    std::remove(strPath.c_str());
}

namespace {

// A tone through a converter in 32 ms pieces, as a browser sends live audio:
// how far the output lags the input at worst and on average (counted in
// samples, so the figures do not depend on the machine), and the output's level.
struct LagResult {
    double dMaxLagMs = 0;
    double dMeanLagMs = 0;
    double dMaxDelayMs = 0;  // the converter's own figure
    double dRmsDb = -200;    // the steady part's level against the input's
};

LagResult ConvertTone(uint32_t nRate, double dHz, CPcmConverter::Resampling eResampling)
{
    CPcmConverter converter;
    std::string strError;
    EXPECT_TRUE(converter.Init(nRate, 1, 0.0, strError, eResampling)) << strError;
    const size_t nPiece = nRate * 32 / 1000;
    const double dAmplitude = 0.5 * 32767;
    std::vector<int16_t> in(nPiece), out;
    LagResult result;
    double dLagSum = 0;
    size_t nIn = 0, nCounted = 0;
    for (int nPieces = 0; nPieces < 63; ++nPieces) {  // about 2 s
        for (size_t i = 0; i < nPiece; ++i)
            in[i] = static_cast<int16_t>(dAmplitude * std::sin(2 * M_PI * dHz * double(nIn + i) / nRate));
        converter.PushInt16(in.data(), nPiece, out);
        nIn += nPiece;
        if (nPieces < 8) continue;  // the first 256 ms: the filters fill
        const double dLagMs = nIn * 1000.0 / nRate - out.size() * 1000.0 / kDeviceRate;
        result.dMaxLagMs = std::max(result.dMaxLagMs, dLagMs);
        result.dMaxDelayMs = std::max(result.dMaxDelayMs, converter.DelayMs());
        dLagSum += dLagMs;
        ++nCounted;
    }
    result.dMeanLagMs = dLagSum / nCounted;
    double dSum = 0;
    const size_t nFrom = out.size() / 2;
    for (size_t i = nFrom; i < out.size(); ++i) dSum += double(out[i]) * out[i];
    const double dRms = std::sqrt(dSum / double(out.size() - nFrom));
    if (dRms > 0) result.dRmsDb = 20 * std::log10(dRms / (dAmplitude / std::sqrt(2.0)));
    return result;
}

}  // namespace

// Live input comes out within a few milliseconds of going in, still passing
// speech at its level and keeping what is above 4 kHz out; files keep the
// high quality, which holds far more back.
TEST(AudioInput, LowDelayResamplingHoldsLittleBack)
{
    using R = CPcmConverter::Resampling;
    for (const uint32_t nRate : {48000u, 44100u, 16000u}) {
        const LagResult live = ConvertTone(nRate, 1000, R::LowDelay);
        EXPECT_LT(live.dMaxLagMs, 25) << nRate;
        EXPECT_LT(live.dMeanLagMs, 12) << nRate;
        EXPECT_NEAR(live.dMaxDelayMs, live.dMaxLagMs, 0.5) << nRate;
        EXPECT_NEAR(live.dRmsDb, 0, 0.5) << nRate;
        EXPECT_NEAR(ConvertTone(nRate, 3000, R::LowDelay).dRmsDb, 0, 0.5) << nRate;
        EXPECT_LT(ConvertTone(nRate, 4800, R::LowDelay).dRmsDb, -40) << nRate;
        std::printf("%u Hz live: lag %.1f ms on average, %.1f ms at most\n", nRate, live.dMeanLagMs, live.dMaxLagMs);
    }
    const LagResult file = ConvertTone(48000, 1000, R::Quality);
    EXPECT_GT(file.dMaxLagMs, 100);
    EXPECT_NEAR(file.dRmsDb, 0, 0.1);
    std::printf("48000 Hz file: lag %.1f ms on average, %.1f ms at most\n", file.dMeanLagMs, file.dMaxLagMs);
}
