// The UPnP face's own handling of what control points send: action
// arguments, the URI a renderer may fetch, DIDL-Lite metadata, the clients let
// in; what it sends back (LastChange, times, UDNs); and its [upnp] table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnpargs.h"
#include "upnpconfig.h"

using namespace vsagw;

namespace {

const char *const kPath = "/cfg/gw.toml";
const char *const kDevice = "[[device]]\nname = \"cam1\"\nhost = \"127.0.0.1\"\nuser = \"admin\"\nport = 8000\n";

TEST(UpnpArgs, ArgumentsGiveTheirErrorCodes)
{
    unsigned nVolume = 0;
    bool bValue = false;
    // The parsers run while this table is being built, so nGot already holds their codes when the
    // loop starts. The volume rows all write to the same nVolume, which is why parsed values are
    // checked separately after the loop.
    const struct {
        const char *szWhat;
        unsigned nGot;
        unsigned nWant;
    } kCases[] = {
        {"InstanceID 0", ParseInstanceId("0"), kUpnpOk},
        {"InstanceID with spaces", ParseInstanceId(" 0\n"), kUpnpOk},
        {"another instance", ParseInstanceId("3"), kUpnpInvalidInstance},
        {"a huge instance", ParseInstanceId("4294967296"), kUpnpInvalidInstance},
        {"an instance of 11 digits", ParseInstanceId("00000000001"), kUpnpInvalidArgs},
        {"no InstanceID", ParseInstanceId(nullptr), kUpnpInvalidArgs},
        {"a negative instance", ParseInstanceId("-0"), kUpnpInvalidArgs},
        {"an empty instance", ParseInstanceId(""), kUpnpInvalidArgs},
        {"volume 0", ParseVolume("0", nVolume), kUpnpOk},
        {"volume 100", ParseVolume("100", nVolume), kUpnpOk},
        {"volume 101", ParseVolume("101", nVolume), kUpnpOutOfRange},
        {"volume 99999", ParseVolume("99999", nVolume), kUpnpOutOfRange},
        {"volume -1", ParseVolume("-1", nVolume), kUpnpInvalidArgs},
        {"volume 1.5", ParseVolume("1.5", nVolume), kUpnpInvalidArgs},
        {"no volume", ParseVolume(nullptr, nVolume), kUpnpInvalidArgs},
        {"channel Master", ParseChannel("Master"), kUpnpOk},
        {"channel LF", ParseChannel("LF"), kUpnpInvalidArgs},
        {"channel master", ParseChannel("master"), kUpnpInvalidArgs},
        {"mute true", ParseBoolean("TRUE", bValue), kUpnpOk},
        {"mute 2", ParseBoolean("2", bValue), kUpnpInvalidArgs},
    };
    // The codes separate malformed from well-formed but unusable input: volume "101" is a number
    // outside the range, while "-1" and "1.5" are not accepted as numbers at all. For an instance,
    // 4294967296 (one past 32 bits, ten digits) is still just an unknown instance, but eleven
    // digits are a bad argument even when their value is 1.
    for (const auto &c : kCases) EXPECT_EQ(c.nGot, c.nWant) << c.szWhat;
    ASSERT_EQ(ParseVolume(" 42 ", nVolume), kUpnpOk);
    EXPECT_EQ(nVolume, 42u);
    ASSERT_EQ(ParseBoolean("no", bValue), kUpnpOk);
    EXPECT_FALSE(bValue);
    ASSERT_EQ(ParseBoolean("1", bValue), kUpnpOk);
    EXPECT_TRUE(bValue);
}

TEST(UpnpArgs, ClientsByAddressAndPrefix)
{
    std::vector<CClientPrefix> prefixes(3);
    ASSERT_TRUE(ParseClientPrefix("192.168.1.0/24", prefixes[0]));
    ASSERT_TRUE(ParseClientPrefix("10.0.0.7", prefixes[1]));
    ASSERT_TRUE(ParseClientPrefix("fd00:1::/32", prefixes[2]));
    const struct {
        const char *szAddress;
        bool bAllowed;
    } kCases[] = {
        {"192.168.1.200", true},   {"192.168.2.1", false}, {"10.0.0.7", true}, {"10.0.0.8", false},
        {"::ffff:10.0.0.7", true},  // IPv4 as an IPv6 socket shows it
        {"fd00:1:2::9", true},     {"fd00:2::1", false},   {"", false},        {"not-an-address", false},
    };
    for (const auto &c : kCases) EXPECT_EQ(ClientAllowed(c.szAddress, prefixes), c.bAllowed) << c.szAddress;
    // The lengths 33 and 129 are one past the 32 bits of IPv4 and the 128 of IPv6. Host names and
    // shortened addresses such as 10.0.0 are refused too.
    CClientPrefix prefix;
    for (const char *szBad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129", "host.example", "10.0.0/8"})
        EXPECT_FALSE(ParseClientPrefix(szBad, prefix)) << szBad;
    // A length of 0 is valid and compares no bits, so this one entry admits an IPv4 address
    // unrelated to it.
    EXPECT_TRUE(ParseClientPrefix("0.0.0.0/0", prefix));
    EXPECT_TRUE(ClientAllowed("203.0.113.9", {prefix}));
}

TEST(UpnpArgs, UrisOnTheClientsHostOrUnderFetchAllow)
{
    const std::vector<std::string> fetchAllow = {"https://tts.example/api/"};
    // For a URI on the client's own host, szPrefix is the scheme, host and port up to the first
    // slash, with the port kept only if the URI had one. A URI admitted through fetchAllow gives
    // an empty prefix, and there the path counts as well: /api/ matches, /other/ does not.
    const struct {
        const char *szUri;
        const char *szClient;
        unsigned nCode;
        const char *szPrefix;
    } kCases[] = {
        {"http://192.168.1.5:8123/api/tts_proxy/a.mp3", "192.168.1.5", kUpnpOk, "http://192.168.1.5:8123/"},
        {"http://192.168.1.5/a.wav", "::ffff:192.168.1.5", kUpnpOk, "http://192.168.1.5/"},
        {"https://tts.example/api/x.mp3", "192.168.1.5", kUpnpOk, ""},
        {"http://192.168.1.6/a.wav", "192.168.1.5", kUpnpResourceNotFound, ""},
        {"http://localhost/a.wav", "127.0.0.1", kUpnpResourceNotFound, ""},  // names are not the client's host
        {"https://tts.example/other/x.mp3", "192.168.1.5", kUpnpResourceNotFound, ""},
        {"http://user@192.168.1.5/a.wav", "192.168.1.5", kUpnpResourceNotFound, ""},
        {"file:///etc/passwd", "192.168.1.5", kUpnpResourceNotFound, ""},
        {"", "192.168.1.5", kUpnpResourceNotFound, ""},
    };
    for (const auto &c : kCases) {
        // Starting from "stale" proves that success overwrites the prefix even when the expected
        // result is empty. A refusal is only required to give a reason.
        std::string strPrefix = "stale", strReason;
        EXPECT_EQ(PlayableUri(c.szUri, c.szClient, fetchAllow, strPrefix, strReason), c.nCode) << c.szUri;
        if (c.nCode == kUpnpOk) {
            EXPECT_EQ(strPrefix, c.szPrefix) << c.szUri;
        } else {
            EXPECT_FALSE(strReason.empty()) << c.szUri;
        }
    }
}

TEST(UpnpArgs, MetadataIsDidlLiteWithAnItem)
{
    const std::string strItem =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Doorbell &amp; chime</dc:title><upnp:class>object.item.audioItem</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://h/a.mp3</res></item></DIDL-Lite>";
    std::string strTitle;
    ASSERT_TRUE(ParseMetadata(strItem, strTitle));
    EXPECT_EQ(strTitle, "Doorbell & chime");
    // Metadata is optional: empty or blank text is accepted and clears the title, which still held
    // "Doorbell & chime" from the call above.
    EXPECT_TRUE(ParseMetadata("", strTitle));
    EXPECT_TRUE(ParseMetadata("  \n", strTitle));
    EXPECT_TRUE(strTitle.empty());
    // Well formed and in the right namespace, so the missing item is the only ground for refusing
    // it.
    const std::string strContainer =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><container id=\"1\" parentID=\"0\" "
        "restricted=\"1\"/></DIDL-Lite>";
    for (const std::string &strBad :
         {std::string("<DIDL-Lite"), std::string("not xml"), std::string("<a/>"), strContainer,
          std::string("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">\0</DIDL-Lite>", 66)})
        EXPECT_FALSE(ParseMetadata(strBad, strTitle)) << strBad;
}

TEST(UpnpArgs, WhatTheRenderersSend)
{
    // Fractions are cut, not rounded, so 2.99 shows as 2 seconds, and negative times show as zero.
    // 3725 is 1 x 3600 + 2 x 60 + 5, and the hours are not padded.
    EXPECT_EQ(UpnpTime(0), "0:00:00");
    EXPECT_EQ(UpnpTime(2.99), "0:00:02");
    EXPECT_EQ(UpnpTime(3725), "1:02:05");
    EXPECT_EQ(UpnpTime(-4), "0:00:00");
    // The last argument lists the variables that carry a channel attribute, so Volume gets one and
    // PresetNameList does not. Variables come out in the order given, with all five XML special
    // characters escaped.
    EXPECT_EQ(LastChangeXml("RCS", {{"Volume", "50"}, {"PresetNameList", "a\"<&>'"}}, {"Volume"}),
              "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"><InstanceID val=\"0\">"
              "<Volume channel=\"Master\" val=\"50\"/><PresetNameList val=\"a&quot;&lt;&amp;&gt;&apos;\"/>"
              "</InstanceID></Event>");
    // The same as any other version 5 UUID of these names in the URL namespace (Python's uuid.uuid5 gave these).
    EXPECT_EQ(NameUuid("vexan-gateway/gw1/device/cam1"), "3e3deb96-922b-501a-b72e-7e3e586654ef");
    // A version 5 UUID is computed from its name alone, so a device or group keeps its identity
    // across restarts as long as its name string is unchanged. Altering how that string is built
    // would change every identity.
    EXPECT_EQ(NameUuid("vexan-gateway/gw1/group/yard"), "4cba7566-5e4b-56ec-a98f-cf2b29d5beb8");
}

TEST(UpnpConfig, ReadsItsTable)
{
    CGatewayConfig config;
    std::string strError;
    // Without an [upnp] table the configuration is still valid and the face stays off.
    ASSERT_TRUE(ParseConfig(kDevice, kPath, config, strError)) << strError;
    EXPECT_FALSE(UpnpOf(config).Enabled());
    // In TOML a key belongs to the last table header before it, so display_name must come before
    // [upnp] to land in the device.
    const std::string strText = std::string(kDevice) +
                                "display_name = \"Front door\"\n[upnp]\ninterfaces = [\"eth0\", \"192.168.1.2\"]\n"
                                "port = 49494\nclients = [\"192.168.1.0/24\"]\ngateway_id = \"hall\"\n";
    CGatewayConfig withUpnp;
    ASSERT_TRUE(ParseConfig(strText, kPath, withUpnp, strError)) << strError;
    const CUpnpConfig &upnp = UpnpOf(withUpnp);
    EXPECT_TRUE(upnp.Enabled());
    EXPECT_EQ(upnp.interfaces, (std::vector<std::string>{"eth0", "192.168.1.2"}));
    EXPECT_EQ(upnp.nPort, 49494u);
    // The text does not set max_age_s, so this is the default.
    EXPECT_EQ(upnp.nMaxAgeS, 1800u);
    EXPECT_EQ(upnp.strGatewayId, "hall");
    EXPECT_EQ(withUpnp.devices[0].strDisplayName, "Front door");
    const struct {
        const char *szTable;
        const char *szError;
    } kCases[] = {
        {"[upnp]\nclients = [\"10.0.0.0/33\"]\n",
         "/cfg/gw.toml:7: clients: each entry must be an address or a CIDR prefix such as 10.0.0.0/24"},
        {"[upnp]\ninterfaces = [\"eth 0\"]\n",
         "/cfg/gw.toml:7: interfaces: each entry must be an interface name such as \"eth0\" or an address"},
        {"[upnp]\nmax_age_s = 10\n", "/cfg/gw.toml:7: max_age_s must be a whole number from 60 to 86400"},
        {"[upnp]\ngateway_id = \"a b\"\n", "/cfg/gw.toml:7: gateway_id is 1 to 64 of A-Z a-z 0-9 _ -"},
        {"[upnp]\nlisten = 1\n", "/cfg/gw.toml:7: unknown key 'listen' in [upnp]"},
    };
    for (const auto &c : kCases) {
        CGatewayConfig bad;
        EXPECT_FALSE(ParseConfig(std::string(kDevice) + c.szTable, kPath, bad, strError)) << c.szTable;
        EXPECT_EQ(strError, c.szError) << c.szTable;
    }
    CGatewayConfig bad;
    EXPECT_FALSE(ParseConfig(std::string(kDevice) + "display_name = \"a\\u0007b\"\n", kPath, bad, strError));
    EXPECT_EQ(strError, "/cfg/gw.toml:6: display_name is 1 to 64 printable characters");
}

}  // namespace
