/*
 * Checks how MQTT topic strings map to gateway commands and back, which Home Assistant discovery
 * topics the gateway takes for its own, and how volume and mute payloads are read. Each test
 * builds a topics object from a small configuration and compares plain strings against it. What
 * the parser accepts is built back into a topic, and discovery messages are looked up through the
 * same object's builders, so both directions have to agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "mqtttopics.h"

using namespace vsagw;

namespace {

// The gateway id is fixed, so prefix vexan gives the discovery level vexan_hall-1 that the tests
// spell out. Fields not set here keep their defaults, and the discovery tests rely on that default
// prefix being homeassistant.
CMqttConfig Config(const char *szPrefix)
{
    CMqttConfig config;
    config.strPrefix = szPrefix;
    config.strGatewayId = "hall-1";
    return config;
}

TEST(MqttTopics, CommandTopicsAndWhatIsNotOne)
{
    // The prefix holds a slash itself, so it spans two topic levels and has to be matched as a
    // whole.
    const CMqttTopics topics(Config("site/a"));
    const struct {
        const char *szTopic;
        bool bCommand;
        bool bGroup;
        const char *szName;
        CommandVerb eVerb;
    } kCases[] = {
        {"site/a/device/cam.1/say", true, false, "cam.1", CommandVerb::Say},
        {"site/a/group/yard/play", true, true, "yard", CommandVerb::Play},
        {"site/a/device/cam1/stop", true, false, "cam1", CommandVerb::Stop},
        {"site/a/device/cam1/volume", true, false, "cam1", CommandVerb::Volume},
        {"site/a/group/yard/mute", true, true, "yard", CommandVerb::Mute},
        {"site/a/device/cam1/volume/set", false, false, "", CommandVerb::Say},
        {"site/a/device/cam1/state", false, false, "", CommandVerb::Say},
        {"site/a/device/cam1/say/x", false, false, "", CommandVerb::Say},
        {"site/a/device//say", false, false, "", CommandVerb::Say},
        {"site/a/gateway/cam1/say", false, false, "", CommandVerb::Say},
        {"site/b/device/cam1/say", false, false, "", CommandVerb::Say},
        {"site/a/device/a b/say", false, false, "", CommandVerb::Say},
    };
    for (const auto &c : kCases) {
        CCommandTopic command;
        ASSERT_EQ(topics.ParseCommand(c.szTopic, command), c.bCommand) << c.szTopic;
        // A refused topic's row carries only filler for name and verb, so nothing more is
        // compared.
        if (!c.bCommand) continue;
        EXPECT_EQ(command.bGroup, c.bGroup) << c.szTopic;
        EXPECT_EQ(command.strName, c.szName) << c.szTopic;
        EXPECT_EQ(command.eVerb, c.eVerb) << c.szTopic;
        // The round trip: yard, group and Play must give site/a/group/yard/play again, character
        // for character.
        EXPECT_EQ(topics.Command(command.bGroup, command.strName, command.eVerb), c.szTopic);
    }
}

TEST(MqttTopics, OwnDiscoveryTopicsOnly)
{
    const CMqttTopics topics(Config("vexan"));
    EXPECT_TRUE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-1/dev_cam1/config"));
    // This topic and the next two each change one part of the accepted one: the gateway id, the
    // last level, the discovery prefix.
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-2/dev_cam1/config"));
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-1/dev_cam1/state"));
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("other/notify/vexan_hall-1/dev_cam1/config"));
    CMqttConfig off = Config("vexan");
    // An empty discovery prefix owns nothing, not even the topic that joining it with a slash
    // would give.
    off.strDiscoveryPrefix.clear();
    EXPECT_FALSE(CMqttTopics(off).IsOwnDiscoveryTopic("/notify/vexan_hall-1/dev_cam1/config"));
}

// Names that differ only where discovery ids cannot hold the character stay apart.
TEST(MqttTopics, DiscoveryIdsNeverShared)
{
    const CMqttTopics topics(Config("vexan"));
    // a.b is a device and a group at once, so the two kinds must not share an id either.
    const auto messages = DiscoveryMessages(topics, {"a.b", "a_b", "a_d", "a-b"}, {"a.b"}, "1.0", 1);
    std::set<std::string> topicSet;
    for (const CRetainedMessage &message : messages) {
        EXPECT_TRUE(topics.IsOwnDiscoveryTopic(message.strTopic)) << message.strTopic;
        EXPECT_TRUE(topicSet.insert(message.strTopic).second) << message.strTopic;
    }
    // Four devices and one group make five entries of five messages: 1 + 25 = 26.
    EXPECT_EQ(messages.size(), 1u + 5u * 5u);  // the gateway's entry, five per device and group
}

// Home Assistant's number and switch for volume and mute: bounded as the
// API is, reading the state row's fields, commanding the face's topics.
TEST(MqttTopics, VolumeEntitiesAndPayloads)
{
    const CMqttTopics topics(Config("vexan"));
    std::map<std::string, nlohmann::json> byTopic;
    for (const CRetainedMessage &message : DiscoveryMessages(topics, {"cam1"}, {"yard"}, "1.0", 1))
        byTopic[message.strTopic] = nlohmann::json::parse(message.strPayload);
    const nlohmann::json &number = byTopic.at(topics.DiscoveryTopic("number", "dev_cam1_volume"));
    EXPECT_EQ(number["command_topic"], topics.Command(false, "cam1", CommandVerb::Volume));
    EXPECT_EQ(number["state_topic"], topics.DeviceState("cam1"));
    EXPECT_EQ(number["min"], 0);
    EXPECT_EQ(number["max"], 100);
    EXPECT_EQ(number["step"], 1);
    const nlohmann::json &groupSwitch = byTopic.at(topics.DiscoveryTopic("switch", "grp_yard_mute"));
    EXPECT_EQ(groupSwitch["command_topic"], topics.Command(true, "yard", CommandVerb::Mute));
    EXPECT_EQ(groupSwitch["state_topic"], topics.GroupState("yard"));
    EXPECT_EQ(groupSwitch["payload_on"], "ON");
    EXPECT_EQ(groupSwitch["payload_off"], "OFF");

    // White space around the number, a zero fraction and leading zeros pass: " 42\n" is 42, "50.0"
    // is 50, "0100" is 100. A true fraction, an exponent and a number too long for an integer are
    // refused.
    const struct {
        const char *szPayload;
        bool bOk;
        unsigned nVolume;
    } kVolumes[] = {{"0", true, 0},
                    {"100", true, 100},
                    {"50", true, 50},
                    {" 42\n", true, 42},
                    {"50.0", true, 50},
                    {"101", false, 0},
                    {"-1", false, 0},
                    {"50.5", false, 0},
                    {"", false, 0},
                    {"abc", false, 0},
                    {"1e2", false, 0},
                    {"0100", true, 100},
                    {"99999999999999999999", false, 0}};
    for (const auto &c : kVolumes) {
        // 999 is outside the range, so an accepted payload whose value was never written shows up.
        unsigned nVolume = 999;
        std::string strReason;
        EXPECT_EQ(ParseVolumePayload(c.szPayload, nVolume, strReason), c.bOk) << "'" << c.szPayload << "'";
        if (c.bOk) {
            EXPECT_EQ(nVolume, c.nVolume) << c.szPayload;
        } else {
            // The reason names the allowed range whatever was wrong, for "abc" as for "101".
            EXPECT_NE(strReason.find("0 to 100"), std::string::npos) << c.szPayload;
        }
    }
    bool bMuted = false;
    std::string strReason;
    // bMuted starts false, so ON has to set it and the next payload has to clear it again.
    EXPECT_TRUE(ParseMutePayload("ON", bMuted, strReason) && bMuted);
    EXPECT_TRUE(ParseMutePayload("false", bMuted, strReason) && !bMuted);
    EXPECT_FALSE(ParseMutePayload("maybe", bMuted, strReason));
    EXPECT_FALSE(strReason.empty());
}

}  // namespace
