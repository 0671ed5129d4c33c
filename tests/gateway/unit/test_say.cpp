// A say body as a face hands it over: what it asks for, or why it cannot be said.
#include <gtest/gtest.h>

#include "actions.h"

using namespace vsagw;

namespace {

// Checks how ParseSayBody turns a request body into a CSayCommand or a reason for refusal. Its
// second argument chooses the reading: false parses the body as a JSON object, true takes the
// whole body as the text. Defaults, when given, fill in what the body leaves out. The result goes
// into a command the caller owns, beside a reason string that is compared whole on refusal. The
// speed's range is not judged at this step.
TEST(SayBody, FieldsAndDefaults)
{
    CSayCommand command;
    std::string strReason;
    ASSERT_TRUE(ParseSayBody(R"json({"text": "hi \"you\"; $(x)", "voice": "de", "speed": 300, "chime": false,
                                 "priority": "alarm", "loudness": -20.5})json",
                             false, command, strReason))
        << strReason;
    EXPECT_EQ(command.speech.strText, "hi \"you\"; $(x)");
    EXPECT_EQ(command.speech.strVoice, "de");
    EXPECT_EQ(command.speech.nSpeed, 300);
    EXPECT_FALSE(command.options.bChime);
    EXPECT_EQ(command.options.ePriority, JobPriority::Alarm);
    EXPECT_EQ(command.options.loudnessLufs, -20.5);

    // The same command is filled again, so the voice "de" and the speed 300 of the first body must
    // give way to the defaults instead of lingering.
    ASSERT_TRUE(ParseSayBody(R"({"text": "hi"})", false, command, strReason)) << strReason;
    EXPECT_EQ(command.speech.strVoice, "en");
    EXPECT_EQ(command.speech.nSpeed, kDefaultSpeechSpeed);
    EXPECT_TRUE(command.options.bChime);
    EXPECT_FALSE(command.options.loudnessLufs);

    // With the flag true, even a body that opens with a brace is not tried as JSON.
    ASSERT_TRUE(ParseSayBody("{not json, said as it is}", true, command, strReason));
    EXPECT_EQ(command.speech.strText, "{not json, said as it is}");
}

// What the body leaves out comes from the defaults given (a query's); the body wins where both say.
TEST(SayBody, BodyWinsOverDefaults)
{
    CSayCommand defaults;
    defaults.speech.strVoice = "de";
    defaults.options.bChime = false;
    defaults.options.ePriority = JobPriority::Alarm;
    defaults.options.loudnessLufs = -30;
    CSayCommand command;
    std::string strReason;
    ASSERT_TRUE(ParseSayBody(R"({"text": "hi", "voice": "fr", "loudness": -18})", false, command, strReason, defaults))
        << strReason;
    EXPECT_EQ(command.speech.strVoice, "fr");
    EXPECT_EQ(command.options.loudnessLufs, -18);
    EXPECT_FALSE(command.options.bChime);
    EXPECT_EQ(command.options.ePriority, JobPriority::Alarm);
    // The command still holds "fr" and -18 from the call before. Getting "de" and -30 back shows
    // that a parse starts from the defaults, not from the command's old content.
    ASSERT_TRUE(
        ParseSayBody(R"({"text": "hi", "chime": true, "priority": "normal"})", false, command, strReason, defaults));
    EXPECT_TRUE(command.options.bChime);
    EXPECT_EQ(command.options.ePriority, JobPriority::Normal);
    EXPECT_EQ(command.speech.strVoice, "de");
    EXPECT_EQ(command.options.loudnessLufs, -30);
    ASSERT_TRUE(ParseSayBody("plain words", true, command, strReason, defaults));
    EXPECT_EQ(command.speech.strText, "plain words");
    EXPECT_EQ(command.speech.strVoice, "de");
    EXPECT_EQ(command.options.ePriority, JobPriority::Alarm);
}

TEST(SayBody, Refused)
{
    // An unknown field called volume is named in its reason, while one with angle brackets in its
    // name is refused without being repeated.
    const struct {
        const char *szBody;
        const char *szReason;
    } kCases[] = {
        {R"({"text": "hi)", "the body is not JSON (send Content-Type: text/plain for a plain text)"},
        {R"(["hi"])", "the body must be a JSON object"},
        {R"({"voice": "en"})", "the body has no text"},
        {R"({"text": 3})", "text must be a string"},
        {R"({"text": "hi", "speed": "fast"})", "speed must be a whole number"},
        {R"({"text": "hi", "speed": 1.5})", "speed must be a whole number"},
        {R"({"text": "hi", "chime": "yes"})", "chime must be true or false"},
        {R"({"text": "hi", "priority": "urgent"})", "priority must be normal or alarm"},
        {R"({"text": "hi", "loudness": "-16"})", "loudness must be a number (LUFS)"},
        {R"({"text": "hi", "volume": 3})", "unknown field: volume"},
        {R"({"text": "hi", "<b>": 3})", "unknown field"},
    };
    for (const auto &c : kCases) {
        CSayCommand command;
        std::string strReason;
        EXPECT_FALSE(ParseSayBody(c.szBody, false, command, strReason)) << c.szBody;
        EXPECT_EQ(strReason, c.szReason) << c.szBody;
    }
}

// A speed far outside int stays outside the range, for the speech check to refuse.
TEST(SayBody, HugeSpeedStaysOutOfRange)
{
    CSayCommand command;
    std::string strReason;
    // 99999999999 does not fit a 32-bit int, whose maximum is 2147483647, yet the parse succeeds.
    // Only its landing outside the limits is checked, not the exact value stored.
    ASSERT_TRUE(ParseSayBody(R"({"text": "hi", "speed": 99999999999})", false, command, strReason));
    EXPECT_GT(command.speech.nSpeed, kMaxSpeechSpeed);
    ASSERT_TRUE(ParseSayBody(R"({"text": "hi", "speed": -99999999999})", false, command, strReason));
    EXPECT_TRUE(command.speech.nSpeed < kMinSpeechSpeed || command.speech.nSpeed > kMaxSpeechSpeed);
}

}  // namespace
