/*
 * Checks how gateway configuration text becomes a CGatewayConfig, and which exact message comes
 * back when it is refused. Most cases hand TOML text straight to ParseConfig with a path used for
 * messages and relative names; the ConfigFiles cases write real files and go through LoadConfig,
 * because secrets are read from files named in the configuration. HttpOf and MqttOf give access to
 * the HTTP and MQTT settings held by the same configuration object, and some tests write through
 * HttpOf to set up a state without parsing. ListenAllowed is then asked whether the parsed listen
 * addresses are acceptable with the tokens at hand. Messages are mostly compared whole, so a
 * reworded message or a shifted line number in a test text fails here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config.h"
#include "httpconfig.h"
#include "mqttconfig.h"

using namespace vsagw;

namespace {

// The text is passed in separately, so this path serves as the prefix of the messages and as the
// base for relative names: with it, "ding.wav" becomes "/cfg/ding.wav".
const char *const kPath = "/cfg/gw.toml";

struct CBadConfig {
    // Becomes the last part of the gtest name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *szName;
    const char *szText;
    const char *szError;  // the whole expected message
};

// Each case: the first problem is reported with its own line.
const CBadConfig kBadConfigs[] = {
    {"unknown_key", "[gateway]\nlisten = \"127.0.0.1:1\"\nlistne = 3\n",
     "/cfg/gw.toml:3: unknown key 'listne' in [gateway]"},
    {"unknown_table", "[gateway]\n[devices]\n", "/cfg/gw.toml:2: unknown table or key 'devices'"},
    {"timeout_low", "[gateway]\n\ntimeout_ms = 2999\n",
     "/cfg/gw.toml:3: timeout_ms must be a whole number from 3000 to 30000"},
    {"timeout_text", "[gateway]\ntimeout_ms = \"5000\"\n",
     "/cfg/gw.toml:2: timeout_ms must be a whole number from 3000 to 30000"},
    {"group_wait_high", "[gateway]\ngroup_wait_ms = 30001\n",
     "/cfg/gw.toml:2: group_wait_ms must be a whole number from 0 to 30000"},
    {"listen_no_port", "[gateway]\nlisten = \"127.0.0.1\"\n",
     "/cfg/gw.toml:2: listen must be host:port, e.g. 127.0.0.1:8780"},
    {"listen_name", "[gateway]\nlisten = \"example.com:80\"\n",
     "/cfg/gw.toml:2: listen: 'example.com' is not an IP address"},
    {"listen_port_range", "[gateway]\nlisten = \"127.0.0.1:65536\"\n",
     "/cfg/gw.toml:2: listen: the port must be a number from 0 to 65535"},
    {"tls_half", "[gateway]\ntls_cert = \"c.pem\"\n",
     "/cfg/gw.toml:1: tls_cert and tls_key go together: give both or neither"},
    {"device_no_name", "[[device]]\nhost = \"h\"\nport = 1\nuser = \"u\"\n", "/cfg/gw.toml:1: name is required"},
    {"device_bad_name", "[[device]]\nname = \"a b\"\nhost = \"h\"\nport = 1\nuser = \"u\"\n",
     "/cfg/gw.toml:2: a device name is 1 to 64 of A-Z a-z 0-9 . _ -"},
    {"device_port_zero", "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 0\nuser = \"u\"\n",
     "/cfg/gw.toml:4: port must be a whole number from 1 to 65535"},
    {"device_no_port", "\n[[device]]\nname = \"a\"\nhost = \"h\"\nuser = \"u\"\n", "/cfg/gw.toml:2: port is required"},
    {"device_twice",
     "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\n[[device]]\nname = \"a\"\nhost = \"h\"\nport = "
     "2\nuser = \"u\"\n",
     "/cfg/gw.toml:7: device name 'a' is used twice"},
    {"group_not_array", "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\ngroups = \"yard\"\n",
     "/cfg/gw.toml:6: groups must be an array of names"},
    {"group_bad_name", "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\ngroups = [\"ok\", \"\"]\n",
     "/cfg/gw.toml:6: a group name is 1 to 64 of A-Z a-z 0-9 . _ -"},
    {"password_file_missing",
     "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\npassword_file = \"/nonexistent/p\"\n",
     "/cfg/gw.toml:6: cannot read the password file /nonexistent/p: No such file or directory"},
    {"device_volume_high", "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\nvolume = 101\n",
     "/cfg/gw.toml:6: volume must be a whole number from 0 to 100"},
    {"group_volume_negative",
     "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\ngroups = [\"yard\"]\n"
     "[[group]]\nname = \"yard\"\nvolume = -1\n",
     "/cfg/gw.toml:9: volume must be a whole number from 0 to 100"},
    {"device_not_table", "device = 3\n", "/cfg/gw.toml:1: device must be an array of tables: [[device]]"},
    {"tls_listen_no_cert", "[gateway]\ntls_listen = \"127.0.0.1:8443\"\n",
     "/cfg/gw.toml:2: tls_listen needs tls_cert and tls_key"},
    {"tls_listen_no_port", "[gateway]\ntls_cert = \"c\"\ntls_key = \"k\"\ntls_listen = \"127.0.0.1\"\n",
     "/cfg/gw.toml:4: tls_listen must be host:port, e.g. 127.0.0.1:8780"},
    {"tls_listen_same",
     "[gateway]\nlisten = \"127.0.0.1:8443\"\ntls_cert = \"c\"\ntls_key = \"k\"\ntls_listen = \"127.0.0.1:8443\"\n",
     "/cfg/gw.toml:5: tls_listen and listen name the same address; give each its own port"},
    {"reserved_high", "[gateway]\nreserved_connections = 10001\n",
     "/cfg/gw.toml:2: reserved_connections must be a whole number from 0 to 10000"},
    {"talk_unread_zero", "[gateway]\ntalk_unread_max = 0\n",
     "/cfg/gw.toml:2: talk_unread_max must be a whole number from 1 to 100000"},
    {"talk_close_wait_high", "[gateway]\ntalk_close_wait_s = 301\n",
     "/cfg/gw.toml:2: talk_close_wait_s must be a whole number from 1 to 300"},
    {"wrong_token_limit_zero", "[gateway]\nwrong_token_limit = 0\n",
     "/cfg/gw.toml:2: wrong_token_limit must be a whole number from 1 to 100000"},
    {"wrong_token_window_text", "[gateway]\nwrong_token_window_s = \"60\"\n",
     "/cfg/gw.toml:2: wrong_token_window_s must be a whole number from 1 to 86400"},
    {"token_unknown_key", "[[token]]\nname = \"t\"\nfiles = \"x\"\n",
     "/cfg/gw.toml:3: unknown key 'files' in [[token]]"},
    {"token_no_name", "[[token]]\nfile = \"x\"\n", "/cfg/gw.toml:1: name is required"},
    {"token_reserved_name", "[[token]]\nname = \"token_file\"\n",
     "/cfg/gw.toml:2: a token name is 1 to 64 of A-Z a-z 0-9 . _ -, not token_file"},
    {"token_no_file", "[[token]]\nname = \"t\"\nallow = [\"read\"]\n", "/cfg/gw.toml:1: file is required"},
    {"token_file_missing", "[[token]]\nname = \"t\"\nfile = \"/nonexistent/t\"\n",
     "/cfg/gw.toml:3: cannot read the password file /nonexistent/t: No such file or directory"},
    {"token_not_table", "token = 1\n", "/cfg/gw.toml:1: token must be an array of tables: [[token]]"},
};

// Empty on purpose: it only ties the suite to its parameter type, and GetParam supplies the row.
class BadConfig : public testing::TestWithParam<CBadConfig> {};

// One test per table row. Both checks are EXPECT, so a text that is wrongly accepted still shows
// what was left in strError.
TEST_P(BadConfig, IsRefusedWithFileLineAndReason)
{
    CGatewayConfig config;
    std::string strError;
    EXPECT_FALSE(ParseConfig(GetParam().szText, kPath, config, strError));
    EXPECT_EQ(strError, GetParam().szError);
}

// The lambda turns each row's szName into the test's suffix, giving for example
// Cases/BadConfig.IsRefusedWithFileLineAndReason/unknown_key, so a single row can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Cases, BadConfig, testing::ValuesIn(kBadConfigs),
                         [](const testing::TestParamInfo<CBadConfig> &info) { return info.param.szName; });

TEST(Config, SyntaxErrorNamesItsLine)
{
    CGatewayConfig config;
    std::string strError;
    EXPECT_FALSE(ParseConfig("[gateway]\nlisten = \n", kPath, config, strError));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The rest of the message is left open, unlike in the table above, where the
    // wording is fixed.
    EXPECT_EQ(strError.rfind("/cfg/gw.toml:2: ", 0), 0u) << strError;
}

// A real folder, so that relative secret files are found beside the configuration.
class ConfigFiles : public testing::Test {
protected:
    // Gives each test its own folder, named after the temporary directory, the process id and the
    // running test. It stays in place afterwards; nothing here removes it.
    void SetUp() override
    {
        // The process in the name too: another build's run of the same case may share the folder.
        m_strDir = testing::TempDir() + "gwcfg_" + std::to_string(getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
        // With -p an existing folder is no error, and the quotes keep a path with spaces as one
        // argument.
        std::string strCommand = "mkdir -p '" + m_strDir + "'";
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs without its
        // folder.
        ASSERT_EQ(std::system(strCommand.c_str()), 0);
    }
    // Replaces a file of the same name, which lets a loop rewrite gw.toml for each case. The
    // temporary stream is closed at the end of the statement, so the content is on file before a
    // following LoadConfig reads it. Binary mode keeps "\r\n" exactly as given.
    void Write(const std::string &strName, const std::string &strText)
    {
        std::ofstream(m_strDir + "/" + strName, std::ios::binary) << strText;
    }
    // Joins in the same way as Write, so it serves both to open a file and to build the expected
    // message or the expected resolved name.
    std::string Path(const std::string &strName) const { return m_strDir + "/" + strName; }

    // Set by SetUp and without a slash at the end; Write and Path add it.
    std::string m_strDir;
};

// Leaves out listen, timeout_ms and other keys to see their defaults, and mixes relative and
// absolute names to see which are changed.
TEST_F(ConfigFiles, DefaultsSecretsAndRelativePaths)
{
    // Only the first line is the secret, and its line ending is cut whether it is "\n" or "\r\n":
    // a carriage return left in place would make the token "s3cret\r" and fail the comparison
    // below.
    Write("token.txt", "s3cret\r\nsecond line\n");
    Write("cam.pass", "pw\n");
    Write("gw.toml",
          "[gateway]\ntoken_file = \"token.txt\"\ntls_cert = \"c.pem\"\ntls_key = \"/abs/k.pem\"\n"
          "[[device]]\nname = \"cam1\"\nhost = \"127.0.0.1\"\nport = 8000\nuser = \"admin\"\n"
          "password_file = \"cam.pass\"\ngroups = [\"yard\", \"all\", \"yard\"]\n");
    CGatewayConfig config;
    std::string strError;
    // ASSERT rather than EXPECT, since the checks that follow make sense only on a loaded
    // configuration.
    ASSERT_TRUE(LoadConfig(Path("gw.toml"), config, strError)) << strError;
    EXPECT_EQ(HttpOf(config).strListenHost, "127.0.0.1");
    EXPECT_EQ(HttpOf(config).nListenPort, 8780);
    EXPECT_EQ(config.nTimeoutMs, 5000u);
    EXPECT_EQ(config.nMaxUploadMb, 50u);
    EXPECT_EQ(config.nLeadMs, 200u);
    EXPECT_TRUE(HttpOf(config).bHasToken);
    EXPECT_EQ(HttpOf(config).strToken, "s3cret");
    // A relative name is joined to the folder of gw.toml, while the absolute key path next to it
    // stays as written. The test never creates c.pem, so loading must succeed without that file.
    EXPECT_EQ(HttpOf(config).strTlsCert, Path("c.pem"));
    EXPECT_EQ(HttpOf(config).strTlsKey, "/abs/k.pem");
    // Must stop the test on a wrong size, because the next lines index the first device.
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].strPassword, "pw");
    // The configuration lists yard, all, yard. The repeat is dropped and the first appearance sets
    // the order, leaving yard, all.
    EXPECT_EQ(config.devices[0].groups, (std::vector<std::string>{"yard", "all"}));
}

TEST_F(ConfigFiles, EmptyTokenFileIsRefused)
{
    Write("token.txt", "\n");
    Write("gw.toml", "[gateway]\ntoken_file = \"token.txt\"\n");
    CGatewayConfig config;
    std::string strError;
    EXPECT_FALSE(LoadConfig(Path("gw.toml"), config, strError));
    EXPECT_EQ(strError, Path("gw.toml") + ":2: the token file's first line is empty");
}

TEST(Config, OnlyLoopbackGoesWithoutToken)
{
    const struct {
        const char *szListen;
        bool bToken;
        bool bAllowed;
    } kCases[] = {
        {"127.0.0.1:0", false, true}, {"[::1]:0", false, true},         {"localhost:0", false, true},
        {"0.0.0.0:0", false, false},  {"192.168.1.5:80", false, false}, {"0.0.0.0:0", true, true},
    };
    for (const auto &c : kCases) {
        CGatewayConfig config;
        std::string strError;
        // Writes host and port through two separate arguments. Port 0 is valid here, and so are a
        // bracketed IPv6 address and the name localhost, although the table above refuses
        // example.com.
        ASSERT_TRUE(ParseListen(c.szListen, HttpOf(config).strListenHost, HttpOf(config).nListenPort, strError))
            << c.szListen;
        // Setting the flag is enough for this rule; no secret has to be present.
        HttpOf(config).bHasToken = c.bToken;
        EXPECT_EQ(ListenAllowed(config, strError), c.bAllowed) << c.szListen;
    }
}

}  // namespace

// Without max_playing all three devices may play at once; a setting of 2 lowers that to 2, and a
// setting of 100 cannot raise it above the 3 devices that exist.
TEST(Config, MaxPlaying)
{
    const std::string strDevices =
        "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\n"
        "[[device]]\nname = \"b\"\nhost = \"h\"\nport = 2\nuser = \"u\"\n"
        "[[device]]\nname = \"c\"\nhost = \"h\"\nport = 3\nuser = \"u\"\n";
    // max_playing | devices that can play at once
    const struct {
        // Has to end with a newline when not empty, as the device tables are appended directly. It
        // also has to come before them: in TOML a key after [[device]] would belong to that
        // device.
        const char *szSetting;
        int nAtOnce;
    } kCases[] = {{"", 3}, {"max_playing = 2\n", 2}, {"max_playing = 100\n", 3}};
    for (const auto &c : kCases) {
        CGatewayConfig config;
        std::string strError;
        ASSERT_TRUE(ParseConfig(std::string("[gateway]\n") + c.szSetting + strDevices, kPath, config, strError))
            << strError;
        EXPECT_EQ(config.PlayingAtOnce(), c.nAtOnce) << c.szSetting;
    }
    // Zero is refused rather than taken as "no limit"; leaving the key out is the way to get the
    // device count.
    CGatewayConfig config;
    std::string strError;
    EXPECT_FALSE(ParseConfig("[gateway]\nmax_playing = 0\n", kPath, config, strError));
    EXPECT_EQ(strError, "/cfg/gw.toml:2: max_playing must be a whole number from 1 to 100000");
}

TEST(Config, GroupWaitDefaultAndGiven)
{
    // An explicit 0 must stay 0 and not be mistaken for a missing key, which gives 300. Only the
    // first entry spells out the pair type, and the braced entries after it convert to that type.
    for (const auto &row : {std::pair<const char *, uint32_t>{"[gateway]\n", 300},
                            {"[gateway]\ngroup_wait_ms = 0\n", 0},
                            {"[gateway]\ngroup_wait_ms = 1200\n", 1200}}) {
        CGatewayConfig config;
        std::string strError;
        ASSERT_TRUE(ParseConfig(row.first, kPath, config, strError)) << strError;
        EXPECT_EQ(config.nGroupWaitMs, row.second) << row.first;
    }
}

// What each listener serves, and the token rule applied to each by its own address.
TEST(Config, Listeners)
{
    // Appended to a row's own keys, so it must stay valid inside [gateway]. A certificate and key
    // go together, since one alone is refused.
    const std::string strTls = "tls_cert = \"c.pem\"\ntls_key = \"k.pem\"\n";
    const struct {
        const char *szName;
        // A std::string and not a pointer, because several rows are joined with strTls at run
        // time.
        std::string strGateway;
        std::vector<std::string> listeners;  // "host:port tls|plain", the plain one first
        bool bAllowedWithoutToken;
    } kCases[] = {
        {"plain", "listen = \"127.0.0.1:8780\"\n", {"127.0.0.1:8780 plain"}, true},
        // An older configuration: a certificate alone makes the one listener HTTPS.
        {"cert_alone", "listen = \"127.0.0.1:8443\"\n" + strTls, {"127.0.0.1:8443 tls"}, true},
        {"both",
         "listen = \"127.0.0.1:8780\"\ntls_listen = \"0.0.0.0:8443\"\n" + strTls,
         {"127.0.0.1:8780 plain", "0.0.0.0:8443 tls"},
         false},
        {"both_default_plain",
         "tls_listen = \"[::1]:8443\"\n" + strTls,
         {"127.0.0.1:8780 plain", "::1:8443 tls"},
         true},
        {"plain_open",
         "listen = \"0.0.0.0:8780\"\ntls_listen = \"127.0.0.1:8443\"\n" + strTls,
         {"0.0.0.0:8780 plain", "127.0.0.1:8443 tls"},
         false},
    };
    for (const auto &c : kCases) {
        CGatewayConfig config;
        std::string strError;
        ASSERT_TRUE(ParseConfig("[gateway]\n" + c.strGateway, kPath, config, strError)) << c.szName << ": " << strError;
        // Each listener is flattened to text so that one comparison covers count, order, address
        // and TLS, and a failure prints readably. Hosts are stored without brackets, so [::1]:8443
        // shows as "::1:8443 tls".
        std::vector<std::string> got;
        for (const auto &listener : HttpOf(config).Listeners())
            got.push_back(listener.strHost + ":" + std::to_string(listener.nPort) +
                          (listener.bTls ? " tls" : " plain"));
        EXPECT_EQ(got, c.listeners) << c.szName;
        EXPECT_EQ(ListenAllowed(config, strError), c.bAllowedWithoutToken) << c.szName;
        if (!c.bAllowedWithoutToken) {
            EXPECT_NE(strError.find("0.0.0.0"), std::string::npos) << strError;
        }
        // The same configuration is asked again with only the token flag changed, so the answer
        // can turn only because of it.
        HttpOf(config).bHasToken = true;
        EXPECT_TRUE(ListenAllowed(config, strError)) << c.szName;
    }
}

TEST(Config, MqttIsRefusedWithItsReason)
{
    // Some limits differ from similar keys elsewhere: a broker port starts at 1 while a listen
    // port may be 0, and gateway_id refuses the dot that device names allow. "1x" checks that
    // digits followed by other text are not read as port 1.
    const struct {
        const char *szTable;
        const char *szError;
    } kCases[] = {
        {"[mqtt]\n", "/cfg/gw.toml:1: url is required"},
        {"[mqtt]\nurl = \"http://h:1\"\n", "/cfg/gw.toml:2: url must be mqtt://host[:port] or mqtts://host[:port]"},
        {"[mqtt]\nurl = \"mqtt://h:0\"\n", "/cfg/gw.toml:2: url: the port must be a number from 1 to 65535"},
        {"[mqtt]\nurl = \"mqtt://h:1x\"\n", "/cfg/gw.toml:2: url: the port must be a number from 1 to 65535"},
        {"[mqtt]\nurl = \"mqtt://a b:1\"\n", "/cfg/gw.toml:2: url: 'a b' is neither an IP address nor a host name"},
        {"[mqtt]\nurl = \"mqtt://h\"\nca_file = \"ca.pem\"\n", "/cfg/gw.toml:3: ca_file goes with an mqtts:// url"},
        {"[mqtt]\nurl = \"mqtt://h\"\nqos = 3\n", "/cfg/gw.toml:3: qos must be a whole number from 0 to 2"},
        {"[mqtt]\nurl = \"mqtt://h\"\ngateway_id = \"gw.1\"\n",
         "/cfg/gw.toml:3: gateway_id is 1 to 64 of A-Z a-z 0-9 _ -"},
        {"[mqtt]\nurl = \"mqtt://h\"\nprefix = \"a/#\"\n",
         "/cfg/gw.toml:3: prefix must be topic levels such as \"vexan\", no + # or empty level"},
        {"[mqtt]\nurl = \"mqtt://h\"\nprefix = \"a//b\"\n",
         "/cfg/gw.toml:3: prefix must be topic levels such as \"vexan\", no + # or empty level"},
        {"[mqtt]\nurl = \"mqtt://h\"\ndiscovery_prefix = \"ha/+\"\n",
         "/cfg/gw.toml:3: discovery_prefix must be topic levels such as \"homeassistant\", or \"\" for none"},
        {"[mqtt]\nurl = \"mqtt://h\"\npassword_file = \"/nonexistent/p\"\n",
         "/cfg/gw.toml:3: cannot read the password file /nonexistent/p: No such file or directory"},
        {"[mqtt]\nurl = \"mqtt://h\"\nqs = 1\n", "/cfg/gw.toml:3: unknown key 'qs' in [mqtt]"},
        {"mqtt = 1\n", "/cfg/gw.toml:1: mqtt must be a table: [mqtt]"},
    };
    for (const auto &c : kCases) {
        CGatewayConfig config;
        std::string strError;
        EXPECT_FALSE(ParseConfig(c.szTable, kPath, config, strError)) << c.szTable;
        EXPECT_EQ(strError, c.szError) << c.szTable;
    }
}

TEST(Config, MqttUrlDefaultsAndGiven)
{
    // Without a port the scheme decides, 1883 for mqtt and 8883 for mqtts. A single slash after
    // the port is accepted, and the brackets of an IPv6 address are not kept in the host.
    const struct {
        const char *szUrl;
        const char *szHost;
        uint16_t nPort;
        bool bTls;
    } kCases[] = {{"mqtt://broker.lan", "broker.lan", 1883, false},
                  {"mqtts://broker.lan", "broker.lan", 8883, true},
                  {"mqtt://127.0.0.1:1884/", "127.0.0.1", 1884, false},
                  {"mqtts://[::1]:9000", "::1", 9000, true}};
    for (const auto &c : kCases) {
        CMqttConfig mqtt;
        std::string strError;
        ASSERT_TRUE(ParseMqttUrl(c.szUrl, mqtt, strError)) << c.szUrl << ": " << strError;
        EXPECT_EQ(mqtt.strHost, c.szHost) << c.szUrl;
        EXPECT_EQ(mqtt.nPort, c.nPort) << c.szUrl;
        EXPECT_EQ(mqtt.bTls, c.bTls) << c.szUrl;
    }
    // Characters outside the gateway_id set are replaced, so the dot in hall.lan becomes an
    // underscore; dash and underscore are kept. An empty host name still has to give a usable id.
    EXPECT_EQ(GatewayIdFromHostName("hall.lan"), "hall_lan");
    EXPECT_EQ(GatewayIdFromHostName("Pi-4_b"), "Pi-4_b");
    EXPECT_EQ(GatewayIdFromHostName(""), "gateway");
}

TEST_F(ConfigFiles, MqttTableAndItsDefaults)
{
    // With no [mqtt] table parsing succeeds and MQTT stays off, so the table's presence is what
    // turns it on.
    CGatewayConfig none;
    std::string strError;
    ASSERT_TRUE(ParseConfig("[gateway]\n", kPath, none, strError)) << strError;
    EXPECT_FALSE(MqttOf(none).bEnabled);

    Write("mqtt.pass", "broker-pw\n");
    // Gives most keys a value other than the default, so an ignored key shows up in the checks
    // below.
    Write("gw.toml",
          "[mqtt]\nurl = \"mqtts://broker.lan\"\nca_file = \"ca.pem\"\nusername = \"gw\"\n"
          "password_file = \"mqtt.pass\"\ngateway_id = \"hall-1\"\nprefix = \"site/a\"\n"
          "discovery_prefix = \"\"\nqos = 0\n");
    CGatewayConfig config;
    ASSERT_TRUE(LoadConfig(Path("gw.toml"), config, strError)) << strError;
    // Refers into config, so config has to outlive it.
    const CMqttConfig &m = MqttOf(config);
    EXPECT_TRUE(m.bEnabled && m.bTls && m.bHasPassword);
    EXPECT_EQ(m.strCaFile, Path("ca.pem"));
    EXPECT_EQ(m.strUsername, "gw");
    EXPECT_EQ(m.strPassword, "broker-pw");
    EXPECT_EQ(m.strGatewayId, "hall-1");
    EXPECT_EQ(m.strPrefix, "site/a");
    // An empty string is a real setting meaning none, and must not fall back to the default
    // "homeassistant" checked further down. The same holds for qos 0 against its default of 1.
    EXPECT_EQ(m.strDiscoveryPrefix, "");
    EXPECT_EQ(m.nQos, 0u);

    // The shortest valid table, with only the required url, to read the defaults.
    CGatewayConfig plain;
    ASSERT_TRUE(ParseConfig("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n", kPath, plain, strError)) << strError;
    EXPECT_EQ(MqttOf(plain).strPrefix, "vexan");
    EXPECT_EQ(MqttOf(plain).strDiscoveryPrefix, "homeassistant");
    EXPECT_EQ(MqttOf(plain).nQos, 1u);
    // The test fixes no value for the default id. It requires that the id is not empty and, by
    // finding no character outside the list, that it would pass the rule for a given gateway_id.
    EXPECT_FALSE(MqttOf(plain).strGatewayId.empty());
    EXPECT_EQ(MqttOf(plain).strGatewayId.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos);
}

TEST(Config, ClientLimitSettings)
{
    CGatewayConfig config;
    std::string strError;
    ASSERT_TRUE(ParseConfig("[gateway]\n", kPath, config, strError)) << strError;
    EXPECT_EQ(HttpOf(config).nReservedConnections, 4u);
    EXPECT_EQ(HttpOf(config).nTalkUnreadMax, 64u);
    EXPECT_EQ(HttpOf(config).nTalkCloseWaitS, 5u);
    EXPECT_EQ(HttpOf(config).nWrongTokenLimit, 10u);
    EXPECT_EQ(HttpOf(config).nWrongTokenWindowS, 60u);
    // The five given values differ from the defaults and from each other, so a key that is ignored
    // or stored in a neighbouring field is noticed. Zero reserved connections is the lowest value
    // allowed and must be kept as given.
    CGatewayConfig given;
    ASSERT_TRUE(
        ParseConfig("[gateway]\nreserved_connections = 0\ntalk_unread_max = 8\ntalk_close_wait_s = 2\n"
                    "wrong_token_limit = 3\nwrong_token_window_s = 600\n",
                    kPath, given, strError))
        << strError;
    EXPECT_EQ(HttpOf(given).nReservedConnections, 0u);
    EXPECT_EQ(HttpOf(given).nTalkUnreadMax, 8u);
    EXPECT_EQ(HttpOf(given).nTalkCloseWaitS, 2u);
    EXPECT_EQ(HttpOf(given).nWrongTokenLimit, 3u);
    EXPECT_EQ(HttpOf(given).nWrongTokenWindowS, 600u);
}

namespace {

const char *const kTokenDevices =
    "[[device]]\nname = \"cam1\"\nhost = \"h\"\nport = 1\nuser = \"u\"\ngroups = [\"yard\"]\n";

// Loads a gateway-wide token file together with two [[token]] tables, one limited to targets and
// one not.
TEST_F(ConfigFiles, TokenTables)
{
    Write("full.token", "full-secret\n");
    Write("door.token", "door-secret\n");
    Write("ha.token", "ha-secret\n");
    Write("gw.toml", std::string("[gateway]\ntoken_file = \"full.token\"\n") + kTokenDevices +
                         "[[token]]\nname = \"door\"\nfile = \"door.token\"\nallow = [\"talk\", \"read\"]\n"
                         "targets = [\"cam1\", \"yard\"]\n"
                         "[[token]]\nname = \"ha\"\nfile = \"ha.token\"\nallow = [\"play\", \"stop\", \"play\"]\n");
    CGatewayConfig config;
    std::string strError;
    ASSERT_TRUE(LoadConfig(Path("gw.toml"), config, strError)) << strError;
    ASSERT_EQ(HttpOf(config).tokens.size(), 2u);
    EXPECT_EQ(HttpOf(config).tokens[0].strName, "door");
    EXPECT_EQ(HttpOf(config).tokens[0].strSecret, "door-secret");
    // Rights are bits joined with OR, so neither the order in allow nor a repeat matters: play,
    // stop, play gives the same value as play and stop.
    EXPECT_EQ(HttpOf(config).tokens[0].nRights, unsigned(kRightTalk | kRightRead));
    // Device and group names share one list and keep their order.
    EXPECT_EQ(HttpOf(config).tokens[0].targets, (std::vector<std::string>{"cam1", "yard"}));
    EXPECT_EQ(HttpOf(config).tokens[1].nRights, unsigned(kRightPlay | kRightStop));
    // An empty list can only come from leaving targets out, as a written "targets = []" is refused
    // in the next test.
    EXPECT_TRUE(HttpOf(config).tokens[1].targets.empty());
    EXPECT_TRUE(HttpOf(config).TokensRequired());
}

// Each with its own line and reason; the secrets are files beside the configuration.
TEST_F(ConfigFiles, TokenTablesRefused)
{
    // Two files with the same content, for the case where two differently named tokens would share
    // one secret.
    Write("a.token", "same\n");
    Write("b.token", "same\n");
    Write("empty.token", "\n");
    const struct {
        const char *szTables;
        const char *szError;  // after the path
    } kCases[] = {
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\", \"write\"]\n",
         ":10: allow: each entry is one of read, play, say, talk, stop, admin"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = []\n",
         ":10: allow must be a non-empty array of read, play, say, talk, stop, admin"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\n", ":7: allow is required"},
        {"[[token]]\nname = \"a\"\nfile = \"empty.token\"\nallow = [\"read\"]\n",
         ":9: the token file's first line is empty"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\"]\ntargets = [\"cam1\", \"cam2\"]\n",
         ":11: targets: no device or group is named cam2"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\"]\ntargets = []\n",
         ":11: targets must be a non-empty array of device and group names"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\"]\n"
         "[[token]]\nname = \"a\"\nfile = \"empty.token\"\nallow = [\"read\"]\n",
         ":13: the token file's first line is empty"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\"]\n"
         "[[token]]\nname = \"a\"\nfile = \"b.token\"\nallow = [\"read\"]\n",
         ":12: token name 'a' is used twice"},
        {"[[token]]\nname = \"a\"\nfile = \"a.token\"\nallow = [\"read\"]\n"
         "[[token]]\nname = \"b\"\nfile = \"b.token\"\nallow = [\"read\"]\n",
         ":13: token 'b' has the same secret as 'a'"},
    };
    for (const auto &c : kCases) {
        // Rewrites the same gw.toml for each row, while the secret files written above stay as
        // they are.
        Write("gw.toml", std::string(kTokenDevices) + c.szTables);
        CGatewayConfig config;
        std::string strError;
        EXPECT_FALSE(LoadConfig(Path("gw.toml"), config, strError)) << c.szTables;
        EXPECT_EQ(strError, Path("gw.toml") + c.szError) << c.szTables;
    }
}

TEST(Config, TokenTablesCloseTheApi)
{
    CGatewayConfig config;
    std::string strError;
    ASSERT_TRUE(ParseListen("0.0.0.0:80", HttpOf(config).strListenHost, HttpOf(config).nListenPort, strError));
    EXPECT_FALSE(ListenAllowed(config, strError));
    HttpOf(config).tokens.push_back(CTokenConfig{"ha", "secret", kRightPlay, {}});
    EXPECT_TRUE(ListenAllowed(config, strError)) << strError;
}

}  // namespace
namespace {

// Five lines long. Being a global string, it must stay above kYardDevice, which is built from it:
// globals in one source file are initialised in the order they are defined.
const std::string kDevice = "[[device]]\nname = \"a\"\nhost = \"h\"\nport = 1\nuser = \"u\"\n";
const std::string kYardDevice = kDevice + "groups = [\"yard\"]\n";

TEST(Config, SpeechSettingsRefused)
{
    // The loudness rows try a value above the range, one just below it, and a number written as a
    // string. The group rows need a device in yard first, since a [[group]] that no device belongs
    // to is itself an error.
    const struct {
        std::string strText;
        const char *szError;
    } kCases[] = {
        {"[gateway]\nloudness_lufs = 1\n", "/cfg/gw.toml:2: loudness_lufs must be a number from -70 to 0"},
        {"[gateway]\nloudness_lufs = -70.5\n", "/cfg/gw.toml:2: loudness_lufs must be a number from -70 to 0"},
        {"[gateway]\nloudness_lufs = \"-16\"\n", "/cfg/gw.toml:2: loudness_lufs must be a number from -70 to 0"},
        {"[gateway]\nchime_file = \"\"\n", "/cfg/gw.toml:2: chime_file must be a non-empty string"},
        {kYardDevice + "[[group]]\nname = \"front\"\n", "/cfg/gw.toml:8: no [[device]] is in group 'front'"},
        {kYardDevice + "[[group]]\nname = \"yard\"\n[[group]]\nname = \"yard\"\n",
         "/cfg/gw.toml:10: group 'yard' has two [[group]] tables"},
        {kYardDevice + "[[group]]\nname = \"yard\"\nchime = \"c.wav\"\n",
         "/cfg/gw.toml:9: unknown key 'chime' in [[group]]"},
        {kYardDevice + "[[group]]\nchime_file = \"c.wav\"\n", "/cfg/gw.toml:7: name is required"},
        {"group = 1\n", "/cfg/gw.toml:1: group must be an array of tables: [[group]]"},
    };
    for (const auto &c : kCases) {
        CGatewayConfig config;
        std::string strError;
        EXPECT_FALSE(ParseConfig(c.strText, kPath, config, strError)) << c.strText;
        EXPECT_EQ(strError, c.szError);
    }
}

TEST(Config, SpeechSettingsAndGroupChimes)
{
    CGatewayConfig defaults;
    std::string strError;
    ASSERT_TRUE(ParseConfig(kYardDevice, kPath, defaults, strError)) << strError;
    // Comparing doubles exactly is fine here, as -16 and -23 have exact binary forms.
    EXPECT_EQ(defaults.dSayLoudnessLufs, -16.0);
    // With no chime set anywhere the answer is an empty string, not an error.
    EXPECT_EQ(defaults.ChimeFor("yard"), "");

    // Sets a gateway-wide chime, a chime of its own for yard, and a hall table with nothing but a
    // name, which is valid and falls back to the gateway's chime. loudness_lufs is written as a
    // whole number to show that it is accepted for a floating-point setting.
    const std::string strText =
        std::string("[gateway]\nchime_file = \"ding.wav\"\nloudness_lufs = -23\n") + kDevice +
        "groups = [\"yard\", \"hall\"]\n" +
        "[[group]]\nname = \"yard\"\nchime_file = \"/snd/bell.wav\"\n[[group]]\nname = \"hall\"\n";
    CGatewayConfig config;
    ASSERT_TRUE(ParseConfig(strText, kPath, config, strError)) << strError;
    EXPECT_EQ(config.dSayLoudnessLufs, -23.0);
    // The relative name is joined to the folder part of kPath; the absolute bell.wav below stays
    // unchanged.
    EXPECT_EQ(config.strChimeFile, "/cfg/ding.wav");
    EXPECT_EQ(config.ChimeFor("yard"), "/snd/bell.wav");
    EXPECT_EQ(config.ChimeFor("hall"), "/cfg/ding.wav");  // a group without one of its own
    EXPECT_EQ(config.ChimeFor(""), "/cfg/ding.wav");      // a single device
}

}  // namespace
