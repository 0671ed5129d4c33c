// WAV files that must be refused before anything is sent, as a host sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VexanSendAudio.h"
#include "hostsession.h"
#include "wavbuilder.h"

namespace {

struct RefusedFile {
    const char *szName;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Pcm(size_t nSamples)
{
    return PcmBytes(SpeechLike(nSamples));
}

std::vector<RefusedFile> RefusedFiles()
{
    std::vector<uint8_t> notRiff = WavBuilder().Fmt().Data(Pcm(10)).Body();
    std::vector<uint8_t> truncatedHeader = WavBuilder().Fmt().Data(Pcm(10)).Riff();
    truncatedHeader.resize(10);
    return {
        {"not a RIFF file", notRiff},
        {"RIFF of another form type", WavBuilder().Fmt().Data(Pcm(10)).Riff("AVI ")},
        {"WAVE without fmt", WavBuilder().Data(Pcm(10)).Riff()},
        {"data only before fmt", WavBuilder().Data(Pcm(10)).Fmt().Riff()},
        {"fmt without data", WavBuilder().Fmt().Chunk("LIST", {1, 2, 3, 4}).Riff()},
        {"RIFF header cut short", truncatedHeader},
        {"empty file", {}},
    };
}

class MediaFileRefusal : public OneInstance {};

TEST_F(MediaFileRefusal, FilesThatCannotBeNavigatedGive408)
{
    for (const RefusedFile &file : RefusedFiles()) {
        SCOPED_TRACE(file.szName);
        TempFile temp(file.bytes);
        EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, temp.Path().c_str()), SA_ERR_MEDIA_FILE);
    }
}

TEST_F(MediaFileRefusal, PathErrors)
{
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, ""), SA_ERR_INVALID_ARG);
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, nullptr), SA_ERR_INVALID_ARG);
    TempFile temp(WavBuilder().Fmt().Data(Pcm(10)).Riff());
    std::string strMissing = temp.Path() + ".missing";
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, strMissing.c_str()), SA_ERR_MEDIA_FILE);
    // A directory is not a WAV file.
    std::string strDir = temp.Path().substr(0, temp.Path().find_last_of("/\\"));
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, strDir.c_str()), SA_ERR_MEDIA_FILE);
}

TEST_F(MediaFileRefusal, LoadableFileOnUnconnectedInstance)
{
    // An empty data chunk has nothing to send, so it succeeds without a device.
    TempFile empty(WavBuilder().Fmt().Data({}).Riff());
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, empty.Path().c_str()), SA_OK);
    // Any audio needs the channel.
    TempFile audio(WavBuilder().Fmt().Data(Pcm(321)).Riff());
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, audio.Path().c_str()), SA_ERR_SEND_FAILED);
}

}  // namespace
