// The shared audio input where the tools' end-to-end tests do not reach it:
// memory sources (the gateway's), the length a header declares against what
// arrives, streams through a pipe, the writer's header between updates, and
// the recordings libsndfile does not read (made here with the ffmpeg program).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audioinput.h"
#include "terminal.h"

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

std::vector<uint8_t> ReadBytes(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &strPath, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

// Writes the bytes to fd in uneven pieces, as a process writing to a pipe
// would, then closes it.
std::thread WriteInPieces(int fd, const std::vector<uint8_t> &bytes)
{
    return std::thread([fd, &bytes] {
        for (size_t nPos = 0; nPos < bytes.size();) {
            const size_t nTake = std::min<size_t>(bytes.size() - nPos, 1000 + nPos % 777);
            if (write(fd, bytes.data() + nPos, nTake) != static_cast<ssize_t>(nTake)) break;
            nPos += nTake;
        }
        close(fd);
    });
}

StreamResult DecodeThroughPipe(const std::vector<uint8_t> &bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer = WriteInPieces(fds[1], bytes);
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

namespace {

constexpr double kToneHz = 700.0;
constexpr double kToneSeconds = 2.0;
constexpr double kToneAmplitude = 0.5;

// The known signal the recordings are made from: a 44.1 kHz mono tone.
std::string MakeToneWav(const char *szName)
{
    const uint32_t nRate = 44100;
    std::vector<int16_t> pcm(static_cast<size_t>(kToneSeconds * nRate));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(kToneAmplitude * 32767 * std::sin(2 * M_PI * kToneHz * i / nRate)));
    const std::string strPath = TempPath(szName);
    CWavWriter wav;
    std::string strError;
    EXPECT_TRUE(wav.Open(strPath, nRate, 1, strError)) << strError;
    EXPECT_TRUE(wav.Write(pcm.data(), pcm.size()));
    EXPECT_TRUE(wav.Close());
    return strPath;
}

// The tone encoded by the ffmpeg program; empty when it failed.
std::string Encode(const std::string &strWav, const std::string &strArgs, const char *szName)
{
    const std::string strOut = TempPath(szName);
    const std::string strCommand = std::string(VSA_FFMPEG) + " -nostdin -hide_banner -loglevel error -y -i '" + strWav +
                                   "' " + strArgs + " '" + strOut + "'";
    return std::system(strCommand.c_str()) == 0 ? strOut : std::string();
}

// Over the middle half of a clip: the tone's frequency from its upward zero
// crossings, and its RMS level relative to full scale.
double MiddleFrequency(const std::vector<int16_t> &samples)
{
    int nCrossings = 0;
    for (size_t i = samples.size() / 4; i + 1 < samples.size() * 3 / 4; ++i)
        if (samples[i] < 0 && samples[i + 1] >= 0) ++nCrossings;
    return samples.size() < 4 ? 0.0 : nCrossings * 2.0 * kDeviceRate / samples.size();
}

double MiddleRms(const std::vector<int16_t> &samples)
{
    double dSum = 0;
    size_t n = 0;
    for (size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i, ++n) dSum += double(samples[i]) * samples[i];
    return n > 0 ? std::sqrt(dSum / n) / 32768.0 : 0.0;
}

// bytes through a pipe as standard input would bring them, decoded to 8000 Hz
// mono as a whole decode converts them; empty when the stream was not taken
// for audio or did not open.
std::vector<int16_t> DecodeStreamed8kMono(const std::vector<uint8_t> &bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer = WriteInPieces(fds[1], bytes);
    uint8_t sig[kStreamSignatureBytes];
    const size_t nSig = ReadUpTo(fds[0], sig, sizeof sig);
    std::vector<int16_t> out;
    CAudioDecoder decoder;
    CPcmConverter converter;
    std::string strError;
    if (IsStreamSignature(sig, nSig) && decoder.OpenStream(fds[0], sig, nSig, "pipe", strError) &&
        converter.Init(decoder.Format().nRate, decoder.Format().nChannels, 0.0, strError)) {
        std::vector<float> block(4096 * static_cast<size_t>(decoder.Format().nChannels));
        for (long n = 0; (n = decoder.ReadFloat(block.data(), 4096)) > 0;)
            converter.PushFloat(block.data(), static_cast<size_t>(n), out);
        converter.Finish(out);
    }
    EXPECT_TRUE(strError.empty()) << strError;
    uint8_t sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(fds[0]);
    return out;
}

struct Recording {
    const char *szName;
    const char *szArgs;
    const char *szCodec;  // a word of the format's name
};
// What phones and browsers record: AAC in MP4 (index at the end, as phones
// write it, and at the front), Opus in WebM, Vorbis in WebM.
const Recording kRecordings[] = {{"tone.m4a", "-c:a aac -b:a 96k", "AAC"},
                                 {"tone_front.mp4", "-c:a aac -b:a 64k -movflags +faststart", "AAC"},
                                 {"tone.webm", "-c:a libopus -b:a 48k", "Opus"},
                                 {"tone_vorbis.webm", "-c:a libvorbis -q:a 3", "Vorbis"}};

}  // namespace

TEST(AudioInput, RecordingsLibsndfileDoesNotReadDecodeAtTheirLengthAndPitch)
{
    if (std::string(VSA_FFMPEG).empty()) GTEST_SKIP() << "the ffmpeg program is not installed";
    const std::string strWav = MakeToneWav("tone.wav");
    for (const Recording &rec : kRecordings) {
        SCOPED_TRACE(rec.szName);
        const std::string strPath = Encode(strWav, rec.szArgs, rec.szName);
        ASSERT_FALSE(strPath.empty()) << "ffmpeg could not make " << rec.szName;
        // libsndfile refuses these: the second decoder is what reads them.
        SF_INFO info{};
        SNDFILE *pSf = sf_open(strPath.c_str(), SFM_READ, &info);
        EXPECT_EQ(pSf, nullptr);
        if (pSf != nullptr) sf_close(pSf);

        CAudioDecoder decoder;
        std::string strError;
        ASSERT_TRUE(decoder.OpenFile(strPath, strError)) << strError;
        EXPECT_NE(decoder.Format().strFormat.find(rec.szCodec), std::string::npos) << decoder.Format().strFormat;
        EXPECT_NEAR(double(decoder.Format().nFrames) / decoder.Format().nRate, kToneSeconds, 0.05);

        // A frame of priming or padding either way at most (1024 samples at 44.1 kHz, 20 ms Opus frames).
        const std::vector<uint8_t> bytes = ReadBytes(strPath);
        DecodedAudio fromFile, fromMemory;
        ASSERT_TRUE(LoadAudio8kMono(strPath, 0.0, fromFile, strError)) << strError;
        ASSERT_TRUE(DecodeMemory8kMono(bytes.data(), bytes.size(), 0.0, fromMemory, strError)) << strError;
        EXPECT_EQ(fromFile.samples, fromMemory.samples);
        // Standard input reads them too, with the same samples.
        EXPECT_EQ(DecodeStreamed8kMono(bytes), fromMemory.samples);
        EXPECT_NEAR(double(fromMemory.samples.size()), kToneSeconds * kDeviceRate, 0.025 * kDeviceRate);
        EXPECT_FALSE(fromMemory.bTruncated);
        EXPECT_NEAR(MiddleFrequency(fromMemory.samples), kToneHz, 3);
        // At its level: a decoder's samples scaled as another format would be far off.
        EXPECT_NEAR(20 * std::log10(MiddleRms(fromMemory.samples) / (kToneAmplitude / std::sqrt(2.0))), 0.0, 1.0);
        std::remove(strPath.c_str());
    }
    std::remove(strWav.c_str());
}

TEST(AudioInput, DamagedRecordingsFailOrTruncateWithTheirReason)
{
    if (std::string(VSA_FFMPEG).empty()) GTEST_SKIP() << "the ffmpeg program is not installed";
    const std::string strWav = MakeToneWav("cut_tone.wav");
    const std::string strBack = Encode(strWav, "-c:a aac", "cut_back.m4a");
    const std::string strFront = Encode(strWav, "-c:a aac -movflags +faststart", "cut_front.m4a");
    const std::string strWebm = Encode(strWav, "-c:a libopus", "cut.webm");
    ASSERT_FALSE(strBack.empty() || strFront.empty() || strWebm.empty());
    const auto half = [](const std::string &strPath) {
        std::vector<uint8_t> bytes = ReadBytes(strPath);
        bytes.resize(bytes.size() / 2);
        return bytes;
    };
    std::vector<uint8_t> garbage(20000);
    std::mt19937 rng(21);
    for (uint8_t &b : garbage) b = static_cast<uint8_t>(rng());
    // An MP4 signature, then noise.
    std::vector<uint8_t> fakeMp4 = ReadBytes(strFront);
    for (size_t i = 32; i < fakeMp4.size(); ++i) fakeMp4[i] = static_cast<uint8_t>(rng());

    struct Row {
        const char *szCase;
        std::vector<uint8_t> bytes;
        bool bOpens;
        const char *szReason;  // in the error when it does not open
    };
    const Row rows[] = {
        {"index at the end cut off", half(strBack), false, "moov atom not found"},
        {"index at the front, media cut", half(strFront), true, ""},
        {"webm cut", half(strWebm), true, ""},
        {"noise", garbage, false, "not recognised"},
        {"mp4 signature, then noise", fakeMp4, false, "MOV"},
        {"empty", {}, false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.szCase);
        DecodedAudio audio;
        std::string strError;
        const bool bOk = DecodeMemory8kMono(row.bytes.data(), row.bytes.size(), 0.0, audio, strError);
        EXPECT_EQ(bOk, row.bOpens) << strError;
        if (bOk) {
            // What it holds, about half, and said to be cut short.
            EXPECT_TRUE(audio.bTruncated);
            EXPECT_GT(audio.samples.size(), kToneSeconds * kDeviceRate / 4);
            EXPECT_LT(audio.samples.size(), kToneSeconds * kDeviceRate * 3 / 4);
            EXPECT_NEAR(MiddleFrequency(audio.samples), kToneHz, 3);
        } else {
            EXPECT_FALSE(strError.empty());
            EXPECT_EQ(strError.find('\n'), std::string::npos) << strError;
            EXPECT_NE(strError.find(row.szReason), std::string::npos) << strError;
        }
    }
    // A file names itself in the reason, as the tools print it.
    const std::string strCut = TempPath("cut_named.m4a");
    WriteBytes(strCut, half(strBack));
    DecodedAudio audio;
    std::string strError;
    EXPECT_FALSE(LoadAudio8kMono(strCut, 0.0, audio, strError));
    EXPECT_EQ(strError.rfind(strCut + ": ", 0), 0u) << strError;
    for (const std::string &strPath : {strWav, strBack, strFront, strWebm, strCut}) std::remove(strPath.c_str());
}

// A concatenation script or a playlist uploaded as audio would have FFmpeg
// read the files it names: it is refused, even when they are there.
TEST(AudioInput, ContainersNamingOtherFilesAreNotFollowed)
{
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
    ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
    const std::string strName = "vsa_audioinput_" + std::to_string(getpid()) + "_named.wav";
    WriteBytes(strName, MakeWav(8000, 4000));
    const std::string scripts[] = {"ffconcat version 1.0\nfile " + strName + "\n",
                                   "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" + strName + "\n#EXT-X-ENDLIST\n"};
    for (const std::string &strScript : scripts) {
        DecodedAudio audio;
        std::string strError;
        EXPECT_FALSE(DecodeMemory8kMono(reinterpret_cast<const uint8_t *>(strScript.data()), strScript.size(), 0.0,
                                        audio, strError))
            << strScript;
        EXPECT_TRUE(audio.samples.empty());
    }
    std::remove(strName.c_str());
    ASSERT_EQ(chdir(szCwd), 0);
}

// A FLAC header may claim 2^36 samples in a few bytes: nothing is reserved
// from it, and what decodes is held to the limit given.
TEST(AudioInput, LengthsHeadersClaimReserveNothingAndDecodingIsBounded)
{
    const std::string strPath = TempPath("claim.flac");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *pSf = sf_open(strPath.c_str(), SFM_WRITE, &info);
    ASSERT_NE(pSf, nullptr) << sf_strerror(nullptr);
    const std::vector<int16_t> pcm(4000, 1200);
    ASSERT_EQ(sf_writef_short(pSf, pcm.data(), 4000), 4000);
    sf_close(pSf);
    std::vector<uint8_t> bytes = ReadBytes(strPath);
    std::remove(strPath.c_str());
    // STREAMINFO's 36-bit total sample count: the low 4 bits of byte 21 and bytes 22 to 25.
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
    bytes[21] |= 0x0F;
    for (size_t i = 22; i < 26; ++i) bytes[i] = 0xFF;

    DecodedAudio audio;
    std::string strError;
    ASSERT_TRUE(DecodeMemory8kMono(bytes.data(), bytes.size(), 0.0, audio, strError)) << strError;
    EXPECT_GT(audio.format.nFrames, int64_t(1) << 35);
    EXPECT_EQ(audio.samples.size(), 4000u);
    EXPECT_TRUE(audio.bTruncated);

    const std::vector<uint8_t> wav = MakeWav(8000, 4000);
    EXPECT_FALSE(DecodeMemory8kMono(wav.data(), wav.size(), 0.0, audio, strError, DecodeLimits(), 3999));
    EXPECT_NE(strError.find("longer than"), std::string::npos) << strError;
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_TRUE(DecodeMemory8kMono(wav.data(), wav.size(), 0.0, audio, strError, DecodeLimits(), 4000)) << strError;
}

// A length the header declares refuses a source before anything decodes: the
// format check is then never asked, and nothing is converted.
TEST(AudioInput, DeclaredLengthRefusesBeforeDecoding)
{
    const std::vector<uint8_t> wav = MakeWav(8000, 4000);  // mono: 4000 samples, 0.5 s
    struct CCase {
        const char *szWhat;
        double dMaxSeconds;
        uint64_t nMaxSourceSamples;
        bool bFormatOk;
        DecodeStop eStop;
        int nChecks;  // times the format check was asked
    };
    static const CCase kCases[] = {
        {"within both limits", 0.5, 4000, true, DecodeStop::None, 1},
        {"one sample over the budget", 0.0, 3999, true, DecodeStop::TooManySamples, 0},
        {"longer than the clip limit", 0.4, 0, true, DecodeStop::TooLong, 0},
        {"refused by the format check", 0.0, 0, false, DecodeStop::Refused, 1},
    };
    for (const CCase &c : kCases) {
        SCOPED_TRACE(c.szWhat);
        DecodeLimits limits;
        limits.dMaxSeconds = c.dMaxSeconds;
        limits.nMaxSourceSamples = c.nMaxSourceSamples;
        int nChecks = 0;
        limits.fnCheckFormat = [&](const AudioFormat &format, std::string &strReason) {
            ++nChecks;
            EXPECT_EQ(format.nFrames, 4000);
            EXPECT_EQ(format.nRate, 8000u);
            strReason = "no room for it";
            return c.bFormatOk;
        };
        DecodedAudio audio;
        std::string strError;
        EXPECT_EQ(DecodeMemory8kMono(wav.data(), wav.size(), 0.0, audio, strError, limits), c.eStop == DecodeStop::None)
            << strError;
        EXPECT_EQ(audio.eStop, c.eStop);
        EXPECT_EQ(nChecks, c.nChecks);
        EXPECT_EQ(audio.samples.size(), c.eStop == DecodeStop::None ? 4000u : 0u);
        if (c.eStop == DecodeStop::Refused) {
            EXPECT_EQ(strError, "no room for it");
        }
        if (c.eStop == DecodeStop::TooManySamples) {
            EXPECT_NE(strError.find("3999 samples"), std::string::npos) << strError;
        }
    }
}

// A damaged block may decode to NaN or infinities: silence and full scale, never a cast out of range.
TEST(AudioInput, ConverterTakesNanAndInfinities)
{
    CPcmConverter converter;
    std::string strError;
    ASSERT_TRUE(converter.Init(8000, 1, 0.0, strError)) << strError;
    const float samples[] = {std::nanf(""), INFINITY, -INFINITY, 0.5f};
    std::vector<int16_t> out;
    converter.PushFloat(samples, 4, out);
    converter.Finish(out);
    EXPECT_EQ(out, (std::vector<int16_t>{0, 32767, -32768, 16384}));
}
