// The SIP face's parts without a network: its settings, the allow list, the
// SDP offer/answer and the limits on a request, each against libre's parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <re.h>
#include <string>

#include "config.h"
#include "settings.h"
#include "sipconfig.h"
#include "sipsdp.h"

using namespace vsagw;

namespace {

// Drives four separate pieces by direct calls. Configuration text goes through ParseConfig into a
// CGatewayConfig, whose SIP part SipOf reads; allow entries go from ParseSipAllow to SipAllowed.
// An SDP offer is wrapped in an mbuf, given to an opened CSipSdp and answered from what that
// object kept, and a decoded SIP message goes to SipWithinLimits. The libre objects are reference
// counted, so the tests release the buffers and messages they make. The block here supplies the
// device cam1 and the group yard, since a SIP target must name something configured.
const char *const kDevices = "[[device]]\nname = \"cam1\"\nhost = \"h\"\nport = 1\nuser = \"u\"\ngroups = [\"yard\"]\n";

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. The content ends in a line break that the parsed password must not
// have.
std::string PasswordFile()
{
    const std::string strPath = ::testing::TempDir() + "sip-unit.pass";
    std::ofstream(strPath) << "s3cret-of-the-account\n";
    return strPath;
}

TEST(SipConfig, ReadsAccountsAndExtensions)
{
    const std::string strText = std::string(kDevices) +
                                "[sip]\nlisten = \"127.0.0.1:5070\"\nallow = [\"10.1.0.0/16\", \"192.0.2.7\"]\n"
                                "busy = \"queue\"\n"
                                "[[sip.account]]\nregistrar = \"sip:192.0.2.3:5060\"\nuser = \"7001\"\n"
                                "password_file = \"" +
                                PasswordFile() +
                                "\"\ntransport = \"tcp\"\ntarget = \"group:yard\"\npriority = \"alarm\"\n"
                                "chime = true\n"
                                "[[sip.extension]]\nuser = \"page\"\ntarget = \"cam1\"\n";
    CGatewayConfig config;
    std::string strError;
    ASSERT_TRUE(ParseConfig(strText, "/cfg/gw.toml", config, strError)) << strError;
    const CSipConfig &sip = SipOf(config);
    EXPECT_TRUE(sip.bEnabled);
    EXPECT_EQ(sip.strListenHost, "127.0.0.1");
    EXPECT_EQ(sip.nListenPort, 5070);
    EXPECT_EQ(sip.allow.size(), 2u);
    EXPECT_EQ(sip.eBusy, SipBusy::Queue);
    // The text sets no max_calls, so this is the default, as is the account's nExpires of 600
    // below.
    EXPECT_EQ(sip.nMaxCalls, 8u);
    ASSERT_EQ(sip.accounts.size(), 1u);
    const CSipAccount &account = sip.accounts[0];
    EXPECT_EQ(account.strPassword, "s3cret-of-the-account");
    EXPECT_EQ(account.strAuthUser, "7001");  // the user when not given
    EXPECT_EQ(account.eTransport, SipTransport::Tcp);
    EXPECT_TRUE(account.target.bGroup);
    EXPECT_EQ(account.target.strName, "yard");
    EXPECT_EQ(account.ePriority, JobPriority::Alarm);
    EXPECT_TRUE(account.bChime);
    EXPECT_EQ(account.nExpires, 600u);
    ASSERT_EQ(sip.extensions.size(), 1u);
    // The extension gives neither priority nor chime, so these are defaults, untouched by the
    // account's alarm and chime.
    EXPECT_EQ(sip.extensions[0].ePriority, JobPriority::Normal);
    EXPECT_FALSE(sip.extensions[0].bChime);
    EXPECT_FALSE(SipOf(CGatewayConfig{}).bEnabled);
}

TEST(SipConfig, RefusedWithItsReason)
{
    const struct {
        const char *szText;  // after the devices (6 lines)
        const char *szError;
    } kCases[] = {
        {"[sip]\nlisten = \"pbx.example:5060\"\n",
         "/cfg/gw.toml:8: listen must be host:port or [v6]:port, the host an IP address"},
        {"[sip]\nallow = [\"10.0.0.0/33\"]\n",
         "/cfg/gw.toml:8: allow: each entry must be an IP address or a CIDR prefix such as 10.1.0.0/16"},
        {"[sip]\nbusy = \"wait\"\n", "/cfg/gw.toml:8: busy must be \"refuse\" or \"queue\""},
        {"[sip]\nmax_calls = 0\n", "/cfg/gw.toml:8: max_calls must be a whole number from 1 to 1000"},
        {"[sip]\n[[sip.extension]]\nuser = \"page\"\ntarget = \"cam1\"\n",
         "/cfg/gw.toml:7: [[sip.account]] and [[sip.extension]] need [sip] listen"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.extension]]\nuser = \"page\"\ntarget = \"cam9\"\n",
         "/cfg/gw.toml:11: target 'cam9' is no configured device"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.extension]]\nuser = \"page\"\ntarget = \"group:lobby\"\n",
         "/cfg/gw.toml:11: target 'group:lobby' is no configured group"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.extension]]\nuser = \"pa ge\"\ntarget = \"cam1\"\n",
         "/cfg/gw.toml:10: user must be 1 to 64 of A-Z a-z 0-9 . _ - + * #"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.extension]]\nuser = \"p\"\ntarget = \"cam1\"\n"
         "[[sip.extension]]\nuser = \"p\"\ntarget = \"cam1\"\n",
         "/cfg/gw.toml:13: extension 'p' is there twice"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.extension]]\nuser = \"p\"\ntarget = \"cam1\"\nchime = 1\n",
         "/cfg/gw.toml:12: chime must be true or false"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.account]]\nregistrar = \"http://pbx\"\nuser = \"p\"\n"
         "target = \"cam1\"\n",
         "/cfg/gw.toml:10: registrar must be a SIP URI: sip:host[:port]"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.account]]\nregistrar = \"sip:pbx\"\nuser = \"p\"\n"
         "target = \"cam1\"\ntransport = \"tls\"\n",
         "/cfg/gw.toml:13: transport must be udp or tcp"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\n[[sip.account]]\nregistrar = \"sip:pbx\"\nuser = \"p\"\n"
         "target = \"cam1\"\npassword = \"inline\"\n",
         "/cfg/gw.toml:13: unknown key 'password' in [[sip.account]]"},
        {"[sip]\nlisten = \"127.0.0.1:5060\"\nregistrar = \"sip:pbx\"\n",
         "/cfg/gw.toml:9: unknown key 'registrar' in [sip]"},
    };
    for (const auto &bad : kCases) {
        CGatewayConfig config;
        std::string strError;
        EXPECT_FALSE(ParseConfig(std::string(kDevices) + bad.szText, "/cfg/gw.toml", config, strError)) << bad.szText;
        EXPECT_EQ(strError, bad.szError) << bad.szText;
    }
}

// The face's stack is made once: a reload keeps what runs and names sip, whatever of it changed.
TEST(SipConfig, AReloadLeavesItToARestart)
{
    const std::string strBase = std::string(kDevices) + "[sip]\nlisten = \"127.0.0.1:5070\"\n";
    const struct {
        const char *szWhat;
        std::string strNext;
        bool bRestart;
    } kCases[] = {
        {"the same", strBase, false},
        {"a limit", strBase + "max_calls = 2\n", true},
        {"an extension added", strBase + "[[sip.extension]]\nuser = \"p\"\ntarget = \"cam1\"\n", true},
        {"sip gone", kDevices, true},
    };
    for (const auto &test : kCases) {
        CGatewayConfig running, next;
        std::string strError;
        ASSERT_TRUE(ParseConfig(strBase, "/cfg/gw.toml", running, strError)) << strError;
        ASSERT_TRUE(ParseConfig(test.strNext, "/cfg/gw.toml", next, strError)) << strError;
        std::vector<std::string> restartNeeded;
        // KeepRunning changes next in place, which is why both configurations are parsed afresh
        // for each case. In "a limit", next arrives with nMaxCalls 2 and leaves with 8; in "sip
        // gone" it arrives disabled and leaves enabled. The count of 1 also means that sip is
        // named once only.
        for (const CSettingsPart *pPart : SettingsParts()) pPart->KeepRunning(running, next, restartNeeded);
        EXPECT_EQ(std::count(restartNeeded.begin(), restartNeeded.end(), "sip"), test.bRestart ? 1 : 0) << test.szWhat;
        EXPECT_TRUE(SipOf(next).bEnabled) << test.szWhat;
        EXPECT_EQ(SipOf(next).nMaxCalls, 8u) << test.szWhat;
        EXPECT_TRUE(SipOf(next).extensions.empty()) << test.szWhat;
    }
}

TEST(SipConfig, AllowMatchesAddressesAndPrefixes)
{
    std::vector<CSipAllow> allow(3);
    ASSERT_TRUE(ParseSipAllow("10.1.0.0/16", allow[0]));
    ASSERT_TRUE(ParseSipAllow("192.0.2.7", allow[1]));
    ASSERT_TRUE(ParseSipAllow("2001:db8::/33", allow[2]));
    const struct {
        const char *szAddress;
        bool bAllowed;
    } kCases[] = {
        {"10.1.255.3", true},        {"10.2.0.1", false},       {"192.0.2.7", true},
        {"192.0.2.8", false},        {"::ffff:10.1.2.3", true}, {"2001:db8:7fff::1", true},
        {"2001:db8:8000::1", false}, {"not an address", false}, {"", false},
    };
    for (const auto &test : kCases) EXPECT_EQ(SipAllowed(allow, test.szAddress), test.bAllowed) << test.szAddress;
    EXPECT_FALSE(SipAllowed({}, "127.0.0.1"));  // none allowed by default
    CSipAllow zero;
    ASSERT_TRUE(ParseSipAllow("0.0.0.0/0", zero));
    EXPECT_TRUE(SipAllowed({zero}, "203.0.113.9"));
    EXPECT_FALSE(SipAllowed({zero}, "2001:db8::1"));  // a v4 prefix holds no v6 address
    // In order: an empty length, a length that is no number, one above IPv6's 128 bits, a second
    // slash, and a host name.
    for (const char *szBad : {"10.0.0.0/", "10.0.0.0/x", "::/129", "10.0.0.0/8/8", "host.example"})
        EXPECT_FALSE(ParseSipAllow(szBad, zero)) << szBad;
}

// Writing moves the buffer's position to its end, so it is set back to 0; without that a parser
// would find nothing left to read. The extra byte keeps the allocation above zero for an empty
// text. The caller owns the result and must mem_deref it.
struct mbuf *Buffer(const std::string &strText)
{
    struct mbuf *pBuffer = mbuf_alloc(strText.size() + 1);
    mbuf_write_str(pBuffer, strText.c_str());
    mbuf_set_pos(pBuffer, 0);
    return pBuffer;
}

// The connection address stands at session level and so applies to the media line. strMedia comes
// without its line end, while the lines in strExtra must bring their own.
std::string Offer(const std::string &strMedia, const std::string &strExtra = "")
{
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n" + strMedia + "\r\n" + strExtra;
}

// GoogleTest builds a new fixture for each test, so m_sdp starts unused. Take must come before
// Answer, as it opens the session and hands over the offer. It releases the offer's buffer
// straight away, so m_sdp has to keep whatever the answer needs.
class SipSdp : public ::testing::Test {
protected:
    bool Take(const std::string &strOffer, CSdpResult &result, std::string &strReason)
    {
        struct sa local;
        sa_set_str(&local, "127.0.0.1", 0);
        EXPECT_TRUE(m_sdp.Open(local, 0));
        struct mbuf *pOffer = Buffer(strOffer);
        const bool bTaken = m_sdp.TakeOffer(pOffer, result, strReason);
        mem_deref(pOffer);
        return bTaken;
    }
    std::string Answer()
    {
        // The port set here is what the answer's m= line must show.
        m_sdp.SetPort(41000);
        struct mbuf *pAnswer = m_sdp.Answer();
        if (pAnswer == nullptr) return "";
        // An mbuf is not null-terminated, so the length is passed explicitly; end counts from the
        // start of buf, whatever the read position is.
        std::string strAnswer(reinterpret_cast<const char *>(pAnswer->buf), pAnswer->end);
        mem_deref(pAnswer);
        return strAnswer;
    }
    CSipSdp m_sdp;
};

// Types 8 and 0 have no rtpmap because RTP/AVP assigns them statically, to PCMA and PCMU. From the
// offered 18 8 0 101, dropping G.729 leaves 8 as the first codec, and the answer keeps the
// offerer's order: 8 0 101. Type 101 is reported apart from the audio codec.
TEST_F(SipSdp, TakesTheOfferersFirstCodecAndTelephoneEvent)
{
    CSdpResult result;
    std::string strReason;
    ASSERT_TRUE(Take(Offer("m=audio 40000 RTP/AVP 18 8 0 101",
                           "a=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"),
                     result, strReason))
        << strReason;
    EXPECT_EQ(result.audio.strName, "PCMA");  // G.729 is not taken
    EXPECT_EQ(result.audio.nType, 8);
    EXPECT_EQ(result.nTelephoneEvent, 101);
    EXPECT_EQ(result.strRemoteAddress, "192.0.2.5");
    EXPECT_EQ(result.nRemotePort, 40000);
    const std::string strAnswer = Answer();
    EXPECT_NE(strAnswer.find("m=audio 41000 RTP/AVP 8 0 101"), std::string::npos) << strAnswer;
    EXPECT_EQ(strAnswer.find("G729"), std::string::npos) << strAnswer;
    EXPECT_NE(strAnswer.find("a=recvonly"), std::string::npos) << strAnswer;
}

// Type 96 is dynamic, so only its rtpmap tells that it is Opus; 9 is static and needs none.
TEST_F(SipSdp, OpusAndG722ByTheirNames)
{
    CSdpResult result;
    std::string strReason;
    ASSERT_TRUE(Take(Offer("m=audio 5004 RTP/AVP 96 9", "a=rtpmap:96 opus/48000/2\r\n"), result, strReason))
        << strReason;
    EXPECT_EQ(result.audio.strName, "opus");
    EXPECT_EQ(result.audio.nType, 96);  // the offerer's number, not the gateway's own
    EXPECT_EQ(result.audio.nClockRate, 48000u);
    ASSERT_EQ(result.payloads.size(), 2u);
    EXPECT_EQ(result.payloads[1].strName, "G722");
}

// A port of 0 on the m= line marks a stream as disabled, and recvonly is the offerer's own
// direction, so it would send nothing. The case without an address is written out in full because
// Offer puts in 192.0.2.5.
TEST_F(SipSdp, RefusesWhatItCannotPlay)
{
    const struct {
        const char *szWhat;
        std::string strOffer;
        const char *szReason;
    } kCases[] = {
        {"no codec it decodes", Offer("m=audio 40000 RTP/AVP 18", "a=rtpmap:18 G729/8000\r\n"),
         "the offer has no audio in PCMU, PCMA, G.722 or Opus"},
        {"telephone-event alone", Offer("m=audio 40000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000\r\n"),
         "the offer has no audio in PCMU, PCMA, G.722 or Opus"},
        {"audio disabled", Offer("m=audio 0 RTP/AVP 0"), "the offer has no audio in PCMU, PCMA, G.722 or Opus"},
        {"receive only", Offer("m=audio 40000 RTP/AVP 0", "a=recvonly\r\n"), "the offer sends no audio"},
        {"no address", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4 RTP/AVP 0\r\n",
         "the offer has no address to take audio from"},
        {"empty", "", "the INVITE has no SDP offer"},
    };
    for (const auto &test : kCases) {
        // A new session for each case keeps one refused offer from affecting the next.
        CSipSdp sdp;
        struct sa local;
        sa_set_str(&local, "127.0.0.1", 0);
        ASSERT_TRUE(sdp.Open(local, 0));
        struct mbuf *pOffer = Buffer(test.strOffer);
        CSdpResult result;
        std::string strReason;
        EXPECT_FALSE(sdp.TakeOffer(pOffer, result, strReason)) << test.szWhat;
        EXPECT_EQ(strReason, test.szReason) << test.szWhat;
        mem_deref(pOffer);
    }
}

// The limits passed are 1024 bytes for the message, 10 header lines and 100 bytes of body. strHead
// has 5 header lines and Content-Length makes 6, so four X- lines reach 10 and pass, while a fifth
// makes 11. Likewise a body of 100 bytes passes and 101 does not.
TEST(SipLimits, RequestsPastALimitAreTold)
{
    const std::string strHead =
        "OPTIONS sip:yard@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
        "From: <sip:a@b>;tag=1\r\nTo: <sip:yard@c>\r\nCall-ID: x\r\nCSeq: 1 OPTIONS\r\n";
    // A null szReason means the message must pass. Content-Length is computed from the body, so it
    // agrees in the cases built here.
    const auto check = [&](const std::string &strExtra, const std::string &strBody, const char *szReason) {
        struct mbuf *pBuffer =
            Buffer(strHead + strExtra + "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
        struct sip_msg *pMsg = nullptr;
        ASSERT_EQ(sip_msg_decode(&pMsg, pBuffer), 0);
        std::string strReason;
        EXPECT_EQ(SipWithinLimits(*pMsg, 1024, 10, 100, strReason), szReason == nullptr) << szReason;
        if (szReason != nullptr) {
            EXPECT_EQ(strReason, szReason);
        }
        mem_deref(pMsg);
        mem_deref(pBuffer);
    };
    check("", std::string(100, 'b'), nullptr);
    check("", std::string(101, 'b'), "the body is larger than max_body_bytes");
    check("X-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\n", "", nullptr);  // 10 header lines
    check("X-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\nX-E: 5\r\n", "",
          "the message has more than max_headers header lines");
    check("X-Pad: " + std::string(1000, 'p') + "\r\n", "", "the message is larger than max_message_bytes");
    // Built by hand because check would write the true length. The claimed 90 is under the body
    // limit of 100, so only the mismatch with the 10 bytes present can cause the refusal.
    struct mbuf *pBuffer = Buffer(strHead + "Content-Length: 90\r\n\r\n" + std::string(10, 'b'));
    struct sip_msg *pMsg = nullptr;
    ASSERT_EQ(sip_msg_decode(&pMsg, pBuffer), 0);
    std::string strReason;
    EXPECT_FALSE(SipWithinLimits(*pMsg, 1024, 10, 100, strReason));
    EXPECT_EQ(strReason, "Content-Length does not match the body");
    mem_deref(pMsg);
    mem_deref(pBuffer);
}

}  // namespace
