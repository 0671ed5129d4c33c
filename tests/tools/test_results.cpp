// The result codes in words and the connect diagnosis that the tools and the
// gateway share (hostsupport/results.h, netprobe.h).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "VexanSendAudio.h"
#include "netprobe.h"
#include "results.h"

using namespace vsatool;

namespace {

TEST(Results, NamesAndMessagesAreLookedUpByValue)
{
    const struct {
        int32_t nCode;
        const char *szName;
    } kCases[] = {
        {SA_OK, "SA_OK"},
        {SA_ERR_CONNECT_FAILED, "SA_ERR_CONNECT_FAILED"},
        {SA_ERR_SEND_FAILED, "SA_ERR_SEND_FAILED"},
        {SA_ERR_MEDIA_FILE, "SA_ERR_MEDIA_FILE"},
        {kResultWorkerLost, "GW_ERR_WORKER_LOST"},
        {-12345, "SA_ERR_UNKNOWN"},
    };
    for (const auto &c : kCases) EXPECT_STREQ(ResultName(c.nCode), c.szName) << c.nCode;
    EXPECT_STREQ(ResultMessage(-12345), "the library returned an unknown result");
    EXPECT_STRNE(ResultMessage(SA_ERR_CONNECT_FAILED), ResultMessage(SA_ERR_SEND_FAILED));
}

// The names are what answers, logs and metrics carry: one each, and None has none.
TEST(Results, EachReasonHasItsOwnName)
{
    const FailReason kReasons[] = {FailReason::StoppedReading, FailReason::Closed,  FailReason::LoginRefused,
                                   FailReason::NoAnswer,       FailReason::Refused, FailReason::CannotResolve};
    std::set<std::string> names;
    for (const FailReason eReason : kReasons) {
        ASSERT_NE(ReasonName(eReason), nullptr) << static_cast<int>(eReason);
        names.insert(ReasonName(eReason));
    }
    EXPECT_EQ(names.size(), sizeof kReasons / sizeof kReasons[0]);
    EXPECT_EQ(ReasonName(FailReason::None), nullptr);
    EXPECT_STREQ(ReasonName(FailReason::LoginRefused), "login-refused");
    EXPECT_STREQ(ReasonName(FailReason::StoppedReading), "stopped-reading");
}

TEST(ConnectDiagnosis, NinetyPercentOfTheTimeOutIsWaitingItOut)
{
    using std::chrono::milliseconds;
    EXPECT_FALSE(WaitedOut(milliseconds(0), 5000));
    EXPECT_FALSE(WaitedOut(milliseconds(4499), 5000));
    EXPECT_TRUE(WaitedOut(milliseconds(4500), 5000));
    EXPECT_TRUE(WaitedOut(milliseconds(9000), 5000));
}

// A loopback port: listening, or bound and closed again (nothing listens there).
class CLoopbackPort {
public:
    explicit CLoopbackPort(bool bListen)
    {
        m_nFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(m_nFd, reinterpret_cast<sockaddr *>(&addr), &nLen) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        if (bListen) {
            if (listen(m_nFd, 4) != 0) m_nPort = 0;
        } else {
            close(m_nFd);
            m_nFd = -1;
        }
    }
    ~CLoopbackPort()
    {
        if (m_nFd >= 0) close(m_nFd);
    }
    uint16_t Port() const { return m_nPort; }

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
};

TEST(ConnectDiagnosis, TellsTheWaysApart)
{
    using std::chrono::milliseconds;
    constexpr int kTimeoutMs = 3000;
    CLoopbackPort listening(true), closed(false);
    ASSERT_NE(listening.Port(), 0);
    ASSERT_NE(closed.Port(), 0);
    // A port that takes connections: the login was refused at once, or waited out the time-out.
    ConnectDiagnosis d = DiagnoseConnect("127.0.0.1", listening.Port(), kTimeoutMs, milliseconds(20));
    EXPECT_EQ(d.probe.reach, Reach::Connected);
    EXPECT_EQ(d.eReason, FailReason::LoginRefused);
    d = DiagnoseConnect("127.0.0.1", listening.Port(), kTimeoutMs, milliseconds(kTimeoutMs));
    EXPECT_EQ(d.eReason, FailReason::NoAnswer);
    // Nothing listens: refused whatever the library took.
    d = DiagnoseConnect("127.0.0.1", closed.Port(), kTimeoutMs, milliseconds(kTimeoutMs));
    EXPECT_EQ(d.probe.reach, Reach::Refused);
    EXPECT_EQ(d.eReason, FailReason::Refused);
}

}  // namespace
