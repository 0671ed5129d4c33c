#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mqtttopics.h"

using namespace vsagw;

namespace {

CMqttConfig Config(const char *szPrefix)
{
    CMqttConfig config;
    config.strPrefix = szPrefix;
    config.strGatewayId = "hall-1";
    return config;
}

TEST(MqttTopics, CommandTopicsAndWhatIsNotOne)
{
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
        if (!c.bCommand) continue;
        EXPECT_EQ(command.bGroup, c.bGroup) << c.szTopic;
        EXPECT_EQ(command.strName, c.szName) << c.szTopic;
        EXPECT_EQ(command.eVerb, c.eVerb) << c.szTopic;
        EXPECT_EQ(topics.Command(command.bGroup, command.strName, command.eVerb), c.szTopic);
    }
}

TEST(MqttTopics, OwnDiscoveryTopicsOnly)
{
    const CMqttTopics topics(Config("vexan"));
    EXPECT_TRUE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-1/dev_cam1/config"));
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-2/dev_cam1/config"));
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("homeassistant/notify/vexan_hall-1/dev_cam1/state"));
    EXPECT_FALSE(topics.IsOwnDiscoveryTopic("other/notify/vexan_hall-1/dev_cam1/config"));
    CMqttConfig off = Config("vexan");
    off.strDiscoveryPrefix.clear();
    EXPECT_FALSE(CMqttTopics(off).IsOwnDiscoveryTopic("/notify/vexan_hall-1/dev_cam1/config"));
}

// Names that differ only where discovery ids cannot hold the character stay apart.
TEST(MqttTopics, DiscoveryIdsNeverShared)
{
    const CMqttTopics topics(Config("vexan"));
    const auto messages = DiscoveryMessages(topics, {"a.b", "a_b", "a_d", "a-b"}, {"a.b"}, "1.0", 1);
    std::set<std::string> topicSet;
    for (const CRetainedMessage &message : messages) {
        EXPECT_TRUE(topics.IsOwnDiscoveryTopic(message.strTopic)) << message.strTopic;
        EXPECT_TRUE(topicSet.insert(message.strTopic).second) << message.strTopic;
    }
    EXPECT_EQ(messages.size(), 1u + 5u * 3u);  // the gateway's entry, three per device and group
}

}  // namespace
