#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "workerchannel.h"

using namespace vsagw;

namespace {

std::vector<uint8_t> ConnectBody()
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(EncodeConnect({"127.0.0.1", 8000, "admin", "pass:word", 5000}, body));
    return body;
}

TEST(WorkerChannel, ConnectRoundTrip)
{
    const std::vector<uint8_t> body = ConnectBody();
    CConnectRequest request;
    ASSERT_TRUE(DecodeConnect(body.data(), body.size(), request));
    EXPECT_EQ(request.strHost, "127.0.0.1");
    EXPECT_EQ(request.nPort, 8000u);
    EXPECT_EQ(request.strUser, "admin");
    EXPECT_EQ(request.strPassword, "pass:word");
    EXPECT_EQ(request.nTimeoutMs, 5000u);
}

// Every cut of a good request, one byte too many, and a length pointing past the end.
TEST(WorkerChannel, ConnectRefusesAnythingButOneWholeRequest)
{
    const std::vector<uint8_t> body = ConnectBody();
    CConnectRequest request;
    for (size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(DecodeConnect(body.data(), n, request)) << n;
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_FALSE(DecodeConnect(longer.data(), longer.size(), request));
    std::vector<uint8_t> overrun = body;
    const uint32_t nHuge = 0xFFFFFFF0u;
    std::memcpy(overrun.data() + 8, &nHuge, 4);  // the host's length
    EXPECT_FALSE(DecodeConnect(overrun.data(), overrun.size(), request));
    std::vector<uint8_t> out;
    EXPECT_FALSE(EncodeConnect({std::string(kWorkerMaxText + 1, 'h'), 1, "u", "p", 5000}, out));
}

// Each text at the limit goes through whole; one byte over is refused by the
// sender and, sent by hand, by the receiver.
TEST(WorkerChannel, TextsUpToTheLimit)
{
    const std::string strAtLimit(kWorkerMaxText, 'x'), strOver(kWorkerMaxText + 1, 'x');
    for (int nField = 0; nField < 3; ++nField) {
        CConnectRequest request{"127.0.0.1", 8000, "admin", "secret", 5000};
        std::string *const fields[] = {&request.strHost, &request.strUser, &request.strPassword};
        *fields[nField] = strAtLimit;
        std::vector<uint8_t> body;
        ASSERT_TRUE(EncodeConnect(request, body)) << "field " << nField;
        CConnectRequest decoded;
        ASSERT_TRUE(DecodeConnect(body.data(), body.size(), decoded)) << "field " << nField;
        const std::string *const got[] = {&decoded.strHost, &decoded.strUser, &decoded.strPassword};
        EXPECT_EQ(*got[nField], strAtLimit) << "field " << nField;

        *fields[nField] = strOver;
        EXPECT_FALSE(EncodeConnect(request, body)) << "field " << nField;
        // The same body by hand: port, time-out, then each text as its length and bytes.
        std::vector<uint8_t> over;
        const auto put = [&over](uint32_t nValue) {
            uint8_t bytes[4];
            std::memcpy(bytes, &nValue, 4);
            for (const uint8_t nByte : bytes) over.push_back(nByte);
        };
        put(request.nPort);
        put(request.nTimeoutMs);
        for (const std::string *pText : fields) {
            put(static_cast<uint32_t>(pText->size()));
            over.insert(over.end(), pText->begin(), pText->end());
        }
        EXPECT_FALSE(DecodeConnect(over.data(), over.size(), decoded)) << "field " << nField;
    }
}

TEST(WorkerChannel, HeaderChecks)
{
    const struct {
        uint32_t nType, nLength;
        size_t nBody;
        bool bOk;
    } kCases[] = {
        {2, 3, 3, true},   // a send of three bytes
        {6, 0, 0, true},   // a stop: no body
        {2, 4, 3, false},  // says more than came
        {2, 2, 3, false},  // says less
        {8, 0, 0, true},   // a cancel: no body
        {0, 0, 0, false},  // no such type
        {11, 0, 0, false},
    };
    for (const auto &c : kCases) {
        std::vector<uint8_t> data(8 + c.nBody, 0);
        std::memcpy(data.data(), &c.nType, 4);
        std::memcpy(data.data() + 4, &c.nLength, 4);
        CWorkerMessage message;
        EXPECT_EQ(ParseWorkerMessage(data.data(), data.size(), message), c.bOk) << c.nType << " " << c.nLength;
    }
    CWorkerMessage message;
    const uint8_t shortHeader[7] = {};
    EXPECT_FALSE(ParseWorkerMessage(shortHeader, sizeof shortHeader, message));
}

// Over a real channel: a message, silence, a datagram too large to be ours, the peer's end.
TEST(WorkerChannel, Receive)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    CRecvBuffer buffer;
    CWorkerMessage message;
    const std::vector<uint8_t> pcm(642, 7);
    ASSERT_TRUE(SendWorkerMessage(fds[0], WorkerMsg::Send, pcm.data(), pcm.size()));
    ASSERT_EQ(ReceiveWorkerMessage(fds[1], 1000, buffer, message), RecvStatus::Ok);
    EXPECT_EQ(message.eType, WorkerMsg::Send);
    EXPECT_EQ(message.body, pcm);
    EXPECT_EQ(ReceiveWorkerMessage(fds[1], 20, buffer, message), RecvStatus::TimedOut);
    std::vector<uint8_t> big(kWorkerMaxMessage + 1, 0);
    const uint32_t header[2] = {2, static_cast<uint32_t>(kWorkerMaxBody + 1)};
    std::memcpy(big.data(), header, sizeof header);
    ASSERT_EQ(send(fds[0], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(ReceiveWorkerMessage(fds[1], 1000, buffer, message), RecvStatus::Malformed);
    EXPECT_FALSE(SendWorkerMessage(fds[0], WorkerMsg::Send, big.data(), kWorkerMaxBody + 1));
    close(fds[0]);
    EXPECT_EQ(ReceiveWorkerMessage(fds[1], 1000, buffer, message), RecvStatus::Closed);
    close(fds[1]);
}

}  // namespace

namespace {

// A Play sent in its two parts arrives as one request; the reply's three fields come back as sent.
TEST(WorkerChannel, PlayAndPlayedRoundTrip)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const CPlayRequest sent{-123456789012345, 40125000, 642, 987654321098765};
    uint8_t head[kPlayHeaderBytes];
    EncodePlay(sent, head);
    std::vector<uint8_t> pcm(3 * 642 - 100);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(SendWorkerMessage(fds[0], WorkerMsg::Play, head, sizeof head, pcm.data(), pcm.size()));
    CRecvBuffer buffer;
    CWorkerMessage message;
    ASSERT_EQ(ReceiveWorkerMessage(fds[1], 1000, buffer, message), RecvStatus::Ok);
    ASSERT_EQ(message.eType, WorkerMsg::Play);
    CPlayRequest got;
    ASSERT_TRUE(DecodePlay(message.body.data(), message.body.size(), got));
    EXPECT_EQ(got.nFirstAtNs, sent.nFirstAtNs);
    EXPECT_EQ(got.nFrameNs, sent.nFrameNs);
    EXPECT_EQ(got.nFrameBytes, sent.nFrameBytes);
    EXPECT_EQ(got.nNotBeforeNs, sent.nNotBeforeNs);
    EXPECT_EQ(std::vector<uint8_t>(message.body.begin() + kPlayHeaderBytes, message.body.end()), pcm);
    // Header and PCM together are bounded as one body.
    EXPECT_FALSE(SendWorkerMessage(fds[0], WorkerMsg::Play, head, sizeof head, pcm.data(), kWorkerMaxPcmBytes + 1));

    uint8_t body[kPlayedBytes];
    EncodePlayed({-3, 17, 5001}, body);
    CPlayedReply reply;
    ASSERT_TRUE(DecodePlayed(std::vector<uint8_t>(body, body + sizeof body), reply));
    EXPECT_EQ(reply.nResult, -3);
    EXPECT_EQ(reply.nSent, 17u);
    EXPECT_EQ(reply.nFailedSendMs, 5001u);
    EXPECT_FALSE(DecodePlayed(std::vector<uint8_t>(body, body + sizeof body - 1), reply));
    close(fds[0]);
    close(fds[1]);
}

// A request without PCM, with no frame time or size, or a frame larger than a Play carries is refused.
TEST(WorkerChannel, PlayRefusesWhatCannotBePaced)
{
    struct {
        CPlayRequest request;
        size_t nPcm;
        bool bGood;
    } const cases[] = {
        {{0, 40125000, 642}, 1, true},  {{0, 40125000, 642}, 0, false},
        {{0, 0, 642}, 642, false},      {{0, -1, 642}, 642, false},
        {{0, 40125000, 0}, 642, false}, {{0, 40125000, static_cast<uint32_t>(kWorkerMaxPcmBytes + 1)}, 642, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> body(kPlayHeaderBytes + c.nPcm, 1);
        uint8_t head[kPlayHeaderBytes];
        EncodePlay(c.request, head);
        std::memcpy(body.data(), head, sizeof head);
        CPlayRequest got;
        EXPECT_EQ(DecodePlay(body.data(), body.size(), got), c.bGood)
            << c.request.nFrameNs << " ns, " << c.request.nFrameBytes << " bytes, PCM " << c.nPcm;
    }
    CPlayRequest got;
    EXPECT_FALSE(DecodePlay(nullptr, kPlayHeaderBytes - 1, got));
}

}  // namespace
