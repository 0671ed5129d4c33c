#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "fetch.h"

using namespace vsagw;

namespace {

const std::vector<std::string> kAllowed = {"https://good.example/media/", "http://127.0.0.1:8123/api/tts_proxy",
                                           "https://[::1]:9443/"};

struct CUrlCase {
    const char *szUrl;
    bool bAllowed;
};

// What may be fetched under kAllowed: the tricks that make a URL look like an
// allowed one to a reader but reach another host or path.
const CUrlCase kUrlCases[] = {
    {"https://good.example/media/clip.m4a", true},
    {"HTTPS://GOOD.EXAMPLE/media/clip.m4a", true},
    {"https://good.example:443/media/clip.m4a?sig=1", true},
    {"https://good.example./media/clip.m4a", true},
    {"https://good.example/%6Dedia/clip.m4a", true},  // an escaped 'm' is still /media/
    {"https://good.example/media/a/../clip.m4a", true},
    {"https://good.example/media/clip.m4a#part", true},
    {"http://127.0.0.1:8123/api/tts_proxy", true},
    {"http://127.0.0.1:8123/api/tts_proxy/x.mp3", true},
    {"https://[::1]:9443/a.wav", true},
    {"https://good.example@evil.example/media/clip.m4a", false},
    {"https://user:pw@good.example/media/clip.m4a", false},
    {"https://good.example.evil/media/clip.m4a", false},
    {"https://evil.example/good.example/media/clip.m4a", false},
    {"http://good.example/media/clip.m4a", false},  // another scheme
    {"https://good.example:8443/media/clip.m4a", false},
    {"https://good.example/media", false},  // the prefix ends in '/'
    {"https://good.example/mediaevil/clip.m4a", false},
    {"https://good.example/media/../secret.wav", false},
    {"https://good.example/media/%2e%2e/secret.wav", false},
    {"https://good.example/media%2Fclip.m4a", false},  // an escaped '/' is no separator
    // Servers that decode before resolving ".." would leave the prefix.
    {"https://good.example/media/..%2Fsecret.wav", false},
    {"https://good.example/media/..%2fsecret.wav", false},
    {"https://good.example/media/..%5Csecret.wav", false},
    {"https://good.example/media/a%00.wav", false},
    {"http://127.0.0.1:8123/api/tts_proxyx", false},
    {"http://127.0.0.1:80/api/tts_proxy", false},
    {"http://127.0.0.1:8123\\@good.example/media/", false},
    {"ftp://good.example/media/clip.m4a", false},
    {"https://good.example/media/cl ip.m4a", false},
    {"https://[::1]:9444/a.wav", false},
};

TEST(FetchUrl, PrefixesMatchOnTheNormalisedUrl)
{
    for (const CUrlCase &test : kUrlCases) {
        CUrl url;
        std::string strError;
        const bool bParsed = ParseUrl(test.szUrl, url, strError);
        EXPECT_EQ(bParsed && UrlAllowed(url, kAllowed), test.bAllowed) << test.szUrl << " -> " << url.Text();
    }
}

TEST(FetchUrl, NormalFormAndRefusals)
{
    CUrl url;
    std::string strError;
    ASSERT_TRUE(ParseUrl("HTTP://Host.LAN:80/a/./b/../c%7e%2a?q=%2f", url, strError)) << strError;
    EXPECT_EQ(url.Text(), "http://host.lan/a/c~%2A?q=%2F");  // an escaped '/' in the query is only data
    EXPECT_EQ(url.Shown(), "http://host.lan/a/c~%2A");       // no query, which may carry a signature
    EXPECT_EQ(url.Authority(), "host.lan");
    ASSERT_TRUE(ParseUrl("https://[::1]:8443", url, strError));
    EXPECT_EQ(url.BareHost(), "::1");
    EXPECT_EQ(url.Target(), "/");

    const struct {
        const char *szUrl;
        const char *szError;
    } kBad[] = {{"https://a@b/", "a URL with a user name or password (user@host) is refused"},
                {"https://h:0/", "the URL's port must be from 1 to 65535"},
                {"https://h:65536/", "the URL's port must be from 1 to 65535"},
                {"https://h/%zz", "the URL's path holds a broken % escape"},
                {"https://h/%4", "the URL's path holds a broken % escape"},
                {"https://h/a/..%2fb", "the URL's path holds an escaped '/', '\\' or NUL (%2F, %5C, %00)"},
                {"https://h/a%5cb", "the URL's path holds an escaped '/', '\\' or NUL (%2F, %5C, %00)"},
                {"https://h/a%00", "the URL's path holds an escaped '/', '\\' or NUL (%2F, %5C, %00)"},
                {"https://[::g]/", "the URL's IPv6 address is malformed"},
                {"https:///x", "the URL's host must be a name or an IP address"},
                {"https://m../x", "the URL's host must be a name or an IP address"},
                {"https://a..b/x", "the URL's host must be a name or an IP address"},
                {"h/x", "the URL must start with http:// or https://"}};
    for (const auto &bad : kBad) {
        EXPECT_FALSE(ParseUrl(bad.szUrl, url, strError)) << bad.szUrl;
        EXPECT_EQ(strError, bad.szError) << bad.szUrl;
    }
}

TEST(FetchUrl, ConfigTakesOnlyPrefixesWithoutQuery)
{
    CGatewayConfig config;
    std::string strError;
    ASSERT_TRUE(ParseConfig("[gateway]\nfetch_allow = [\"https://ha.lan:8123/api/\"]\nfetch_timeout_s = 5\n",
                            "/cfg/gw.toml", config, strError))
        << strError;
    EXPECT_EQ(config.fetchAllow, std::vector<std::string>{"https://ha.lan:8123/api/"});
    EXPECT_EQ(config.nFetchTimeoutS, 5u);
    EXPECT_TRUE(CGatewayConfig().fetchAllow.empty());
    for (const char *szBad : {"[\"https://h/?a=1\"]", "[\"file:///etc/\"]", "[\"https://u@h/\"]", "\"https://h/\"",
                              "[\"https://h/a%2Fb/\"]"})
        EXPECT_FALSE(
            ParseConfig(std::string("[gateway]\nfetch_allow = ") + szBad + "\n", "/cfg/gw.toml", config, strError))
            << szBad;
}

}  // namespace

// A reload hands the fetcher new prefixes: the next check follows them.
TEST(FetchUrl, ConfigureChangesWhatIsAllowed)
{
    CFetcher fetcher({}, CFetchLimits{});
    CUrl url;
    std::string strError;
    EXPECT_FALSE(fetcher.Check("https://good.example/media/clip.m4a", url, strError));
    EXPECT_NE(strError.find("fetch_allow lists no URL prefix"), std::string::npos) << strError;
    fetcher.Configure(kAllowed, CFetchLimits{});
    EXPECT_TRUE(fetcher.Check("https://good.example/media/clip.m4a", url, strError)) << strError;
    fetcher.Configure({"https://other.example/"}, CFetchLimits{});
    EXPECT_FALSE(fetcher.Check("https://good.example/media/clip.m4a", url, strError));
    EXPECT_NE(strError.find("is not under any fetch_allow prefix"), std::string::npos) << strError;
}
