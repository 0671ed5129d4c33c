// Speech: the length espeak-ng's own program gives, chunks before the end,
// the reasons for refusals, markup read as text, two callers at once, and
// the bounds on waiting, queueing and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audioinput.h"
#include "speech.h"

using namespace vsagw;
using namespace std::chrono_literals;

namespace {

struct Spoken {
    CSpeechStream::Next eEnd = CSpeechStream::Next::TimedOut;
    std::vector<int16_t> samples;
    size_t nChunks = 0;
};

// Every chunk until the request ends; bounded in time.
Spoken Collect(const std::shared_ptr<CSpeechStream> &pStream)
{
    Spoken spoken;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<int16_t> chunk;
    while (std::chrono::steady_clock::now() < deadline) {
        const CSpeechStream::Next eNext = pStream->Pull(chunk, 1s);
        if (eNext == CSpeechStream::Next::TimedOut) continue;
        if (eNext != CSpeechStream::Next::Chunk) {
            spoken.eEnd = eNext;
            break;
        }
        spoken.samples.insert(spoken.samples.end(), chunk.begin(), chunk.end());
        ++spoken.nChunks;
    }
    return spoken;
}

Spoken Say(CSpeech &speech, const std::string &strText, const std::string &strVoice = "en", int nSpeed = 175)
{
    std::string strReason;
    const auto pStream = speech.Speak({strText, strVoice, nSpeed}, strReason);
    EXPECT_TRUE(pStream) << strReason;
    return pStream ? Collect(pStream) : Spoken{};
}

// Samples louder than a whisper: speech, not silence.
size_t Audible(const std::vector<int16_t> &samples)
{
    size_t n = 0;
    for (int16_t v : samples)
        if (v > 1000 || v < -1000) ++n;
    return n;
}

// A text of about nChars characters, in sentences.
std::string LongText(size_t nChars)
{
    const std::string strSentence = "The north gate is open and a delivery van is waiting in the yard. ";
    std::string strText;
    while (strText.size() + strSentence.size() <= nChars) strText += strSentence;
    return strText;
}

class SpeechTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strError;
        ASSERT_TRUE(m_speech.Start(Settings(), strError)) << strError;
    }
    virtual CSpeech::Settings Settings() const { return CSpeech::Settings(); }

    CSpeech m_speech;
};

}  // namespace

TEST_F(SpeechTest, LastsAsLongAsTheEspeakNgProgramMakesIt)
{
    if (std::string(VSA_ESPEAK).empty()) GTEST_SKIP() << "the espeak-ng program is not installed";
    const struct {
        const char *szText;
        const char *szVoice;
        int nSpeed;
    } rows[] = {{"Someone is at the gate.", "en", 175},
                {"The garage door is open, please close it before the night.", "en-us", 320},
                {"Quelqu'un est devant la porte du jardin.", "fr", 100}};
    const std::string strWav = ::testing::TempDir() + "vsa_speech_" + std::to_string(getpid()) + ".wav";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.szText);
        const std::string strCommand = std::string(VSA_ESPEAK) + " -v " + row.szVoice + " -s " +
                                       std::to_string(row.nSpeed) + " -w '" + strWav + "' \"" + row.szText + "\"";
        ASSERT_EQ(std::system(strCommand.c_str()), 0) << strCommand;
        vsatool::DecodedAudio reference;
        std::string strError;
        ASSERT_TRUE(vsatool::LoadAudio8kMono(strWav, 0.0, reference, strError)) << strError;

        const Spoken spoken = Say(m_speech, row.szText, row.szVoice, row.nSpeed);
        EXPECT_EQ(spoken.eEnd, CSpeechStream::Next::End);
        EXPECT_NEAR(double(spoken.samples.size()), double(reference.samples.size()), 0.25 * reference.samples.size());
        EXPECT_GT(Audible(spoken.samples), vsatool::kDeviceRate / 4);
        EXPECT_GT(spoken.nChunks, 1u);
    }
    std::remove(strWav.c_str());
}

// The longest text at the slowest speed: nearly four minutes of speech,
// a few hundred milliseconds of synthesis.
TEST_F(SpeechTest, LongTextStreamsBeforeItIsMadeAndStopsWhenCancelled)
{
    const std::string strText = LongText(kMaxSpeechChars);
    std::string strReason;
    const auto pStream = m_speech.Speak({strText, "en", kMinSpeechSpeed}, strReason);
    ASSERT_TRUE(pStream) << strReason;
    std::vector<int16_t> chunk;
    ASSERT_EQ(pStream->Pull(chunk, 10s), CSpeechStream::Next::Chunk);
    EXPECT_FALSE(chunk.empty());
    // The first chunk is here while the rest is still being made.
    EXPECT_FALSE(pStream->Finished());

    pStream->Cancel();
    EXPECT_EQ(pStream->Pull(chunk, 0ms), CSpeechStream::Next::Cancelled);
    EXPECT_TRUE(pStream->WaitFinished(2s));
    // Stopped long before the end.
    EXPECT_LT(pStream->Made(), 120u * vsatool::kDeviceRate);

    // The thread serves the next one.
    const Spoken next = Say(m_speech, "Next.");
    EXPECT_EQ(next.eEnd, CSpeechStream::Next::End);
    EXPECT_GT(Audible(next.samples), 0u);
}

TEST_F(SpeechTest, InvalidRequestsAreRefusedWithTheirReason)
{
    const std::string strAccents(kMaxSpeechChars, 'a');
    std::string strEAcute;
    for (size_t i = 0; i < kMaxSpeechChars; ++i) strEAcute += "\xc3\xa9";  // two bytes, one character
    const struct {
        std::string strText;
        std::string strVoice;
        int nSpeed;
        const char *szReason;  // empty: valid
    } rows[] = {
        {"", "en", 175, "the text is empty"},
        {" \t\n\xc2\xa0 ", "en", 175, "the text is empty"},
        {strAccents + "a", "en", 175, "the text is longer than 2000 characters"},
        {strAccents, "en", 175, ""},
        {strEAcute, "en", 175, ""},
        {"Hello.", "xx-none", 175, "unknown voice: xx-none"},
        {"Hello.", std::string(500, 'v'), 175, "unknown voice"},
        {"Hello.", "en", 79, "the speed must lie within 80 to 450 words per minute"},
        {"Hello.", "en", 451, "the speed must lie within 80 to 450 words per minute"},
        {"Hello.", "en", 80, ""},
        {"Hello.", "EN-US", 450, ""},
        {"Hello.", "English (America)", 175, ""},
        {"Hello.", "gmw/en-US", 175, ""},
        {"caf\xc3", "en", 175, "the text is not valid UTF-8"},
        {"\xed\xa0\x80", "en", 175, "the text is not valid UTF-8"},  // a surrogate
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.strText.substr(0, 20) + " / " + row.strVoice.substr(0, 20) + " / " +
                     std::to_string(row.nSpeed));
        std::string strReason;
        const bool bValid = m_speech.Validate({row.strText, row.strVoice, row.nSpeed}, strReason);
        EXPECT_EQ(bValid, *row.szReason == '\0') << strReason;
        if (bValid) continue;
        EXPECT_EQ(strReason, row.szReason);
        std::string strSpeakReason;
        EXPECT_FALSE(m_speech.Speak({row.strText, row.strVoice, row.nSpeed}, strSpeakReason));
        EXPECT_EQ(strSpeakReason, row.szReason);
    }
}

TEST_F(SpeechTest, MarkupIsSpokenAsText)
{
    // As SSML "<speak>" says nothing; as text it is a word.
    EXPECT_GT(Audible(Say(m_speech, "<speak>").samples), vsatool::kDeviceRate / 20);
    // As phonemes the digits are next to nothing; as text, a long number.
    const size_t nNumber = Say(m_speech, "12345678901234567890").samples.size();
    EXPECT_NEAR(double(Say(m_speech, "[[12345678901234567890]]").samples.size()), double(nNumber), 0.1 * nNumber);
    // The library's embedded command 0x01 "80S" would slow the rest to 80 words a minute.
    const size_t nPlain = Say(m_speech, " 80S hello hello hello hello").samples.size();
    EXPECT_NEAR(double(Say(m_speech,
                           "\x01"
                           "80S hello hello hello hello")
                           .samples.size()),
                double(nPlain), 0.1 * nPlain);
}

TEST_F(SpeechTest, TwoCallersAtOnceGetWhatEachWouldAlone)
{
    const std::string strA = "The back door is open.";
    const std::string strB = "Please move away from the loading bay.";
    const Spoken aloneA = Say(m_speech, strA, "en", 200);
    const Spoken aloneB = Say(m_speech, strB, "en-us", 150);
    ASSERT_EQ(aloneA.eEnd, CSpeechStream::Next::End);
    ASSERT_EQ(aloneB.eEnd, CSpeechStream::Next::End);
    for (int nRound = 0; nRound < 3; ++nRound) {
        Spoken a, b;
        std::thread ta([&] { a = Say(m_speech, strA, "en", 200); });
        std::thread tb([&] { b = Say(m_speech, strB, "en-us", 150); });
        ta.join();
        tb.join();
        EXPECT_EQ(a.eEnd, CSpeechStream::Next::End);
        EXPECT_EQ(b.eEnd, CSpeechStream::Next::End);
        // The library's output varies by a few samples from one utterance to
        // the next; a chunk of the other request's would be hundreds.
        EXPECT_NEAR(double(a.samples.size()), double(aloneA.samples.size()), 0.01 * aloneA.samples.size());
        EXPECT_NEAR(double(b.samples.size()), double(aloneB.samples.size()), 0.01 * aloneB.samples.size());
        EXPECT_GT(Audible(a.samples), Audible(aloneA.samples) * 9 / 10);
        EXPECT_GT(Audible(b.samples), Audible(aloneB.samples) * 9 / 10);
    }
}

TEST_F(SpeechTest, VoicesHaveANameAndALanguageAndEachSpeaks)
{
    const std::vector<SpeechVoice> &voices = m_speech.Voices();
    ASSERT_GT(voices.size(), 10u);
    bool bAmerican = false;
    for (const SpeechVoice &v : voices) {
        SCOPED_TRACE(v.strIdentifier);
        EXPECT_FALSE(v.strName.empty());
        EXPECT_FALSE(v.strLanguage.empty());
        bAmerican = bAmerican || (v.strName == "English (America)" && v.strLanguage == "en-us");
        std::string strReason;
        EXPECT_TRUE(m_speech.Validate({"1", v.strIdentifier, 175}, strReason)) << strReason;
    }
    EXPECT_TRUE(bAmerican);
    // Every voice listed loads and speaks (none needs a program not installed);
    // a word every one of them reads, where some read no digits.
    for (size_t i = 0; i < voices.size(); ++i) {
        const Spoken spoken = Say(m_speech, "hello", voices[i].strIdentifier);
        EXPECT_EQ(spoken.eEnd, CSpeechStream::Next::End) << voices[i].strIdentifier;
        EXPECT_GT(Audible(spoken.samples), 0u) << voices[i].strIdentifier;
    }
}

namespace {

class SpeechQueueTest : public SpeechTest {
protected:
    CSpeech::Settings Settings() const override
    {
        CSpeech::Settings settings;
        settings.nMaxWaiting = 1;
        settings.maxWait = 100ms;
        settings.nMaxSeconds = 200;
        return settings;
    }
};

}  // namespace

TEST_F(SpeechQueueTest, WaitingQueueingAndLengthAreBounded)
{
    std::string strReason;
    // Nearly four minutes of speech, held to 200 s: a quarter of a second's work or more.
    const auto pLong = m_speech.Speak({LongText(kMaxSpeechChars), "en", kMinSpeechSpeed}, strReason);
    ASSERT_TRUE(pLong) << strReason;
    std::vector<int16_t> chunk;
    ASSERT_EQ(pLong->Pull(chunk, 10s), CSpeechStream::Next::Chunk);  // being made: no longer waiting
    const auto pWaits = m_speech.Speak({"Waiting.", "en", 175}, strReason);
    ASSERT_TRUE(pWaits) << strReason;
    EXPECT_FALSE(m_speech.Speak({"One too many.", "en", 175}, strReason));
    EXPECT_EQ(strReason, "the speech queue is full (1 waiting)");

    const Spoken rest = Collect(pLong);
    EXPECT_EQ(rest.eEnd, CSpeechStream::Next::Failed);
    EXPECT_EQ(pLong->Error(), "the speech would last over 200 s");
    EXPECT_LE(pLong->Made(), 200u * vsatool::kDeviceRate);
    EXPECT_GT(pLong->Made(), 190u * vsatool::kDeviceRate);
    // The one behind it waited past its 100 ms.
    EXPECT_EQ(Collect(pWaits).eEnd, CSpeechStream::Next::Failed);
    EXPECT_EQ(pWaits->Error(), "waited over 100 ms for its turn");
    EXPECT_EQ(Say(m_speech, "Served.").eEnd, CSpeechStream::Next::End);
}

TEST(Speech, OneAtATimeAndStoppingEndsWhatIsBeingMade)
{
    std::shared_ptr<CSpeechStream> pStream;
    {
        CSpeech speech;
        std::string strError;
        ASSERT_TRUE(speech.Start(CSpeech::Settings(), strError)) << strError;
        CSpeech second;
        EXPECT_FALSE(second.Start(CSpeech::Settings(), strError));
        EXPECT_EQ(strError, "speech is already started elsewhere in this process");
        EXPECT_TRUE(second.Voices().empty());
        EXPECT_FALSE(second.Speak({"Hello.", "en", 175}, strError));
        EXPECT_EQ(strError, "speech is not started");

        pStream = speech.Speak({LongText(kMaxSpeechChars), "en", kMinSpeechSpeed}, strError);
        ASSERT_TRUE(pStream) << strError;
        std::vector<int16_t> chunk;
        ASSERT_EQ(pStream->Pull(chunk, 10s), CSpeechStream::Next::Chunk);
    }
    // Gone with the engine, at once.
    EXPECT_TRUE(pStream->Finished());
    std::vector<int16_t> chunk;
    EXPECT_EQ(pStream->Pull(chunk, 0ms), CSpeechStream::Next::Cancelled);
    // And the engine can be started again.
    CSpeech again;
    std::string strError;
    ASSERT_TRUE(again.Start(CSpeech::Settings(), strError)) << strError;
    EXPECT_EQ(Say(again, "Again.").eEnd, CSpeechStream::Next::End);
}
