// Multicast paging's media path apart from the gateway: the jitter buffer's
// order, loss and bounds; the playout's concealment and pace; the receiver
// on a loopback socket with its filters; and the zones' settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "jitterbuffer.h"
#include "pagingconfig.h"
#include "reloop.h"
#include "rtpplayout.h"
#include "rtpreceiver.h"

using namespace vsagw;
using namespace std::chrono_literals;

namespace {

// Timestamps step by 160, which is 20 ms at 8000 Hz. They fall back with the number at the wrap,
// from 65535 * 160 = 10485600 to 0, so the wrap cases need the order to come from nSeq.
CRtpPacket Packet(uint16_t nSeq)
{
    CRtpPacket packet;
    packet.nSeq = nSeq;
    packet.nTimestamp = nSeq * 160u;
    packet.payload = {static_cast<uint8_t>(nSeq & 0xff)};
    return packet;
}

// What comes out, in order: a sequence number, or -1 for a loss.
std::vector<int> Drain(CJitterBuffer &buffer, size_t nMax)
{
    std::vector<int> out;
    for (size_t i = 0; i < nMax; ++i) {
        CRtpPacket packet;
        const CJitterBuffer::GetResult eResult = buffer.Get(packet);
        // Empty means either that nothing is left or that the buffer is still filling up to its
        // delay; both end the drain.
        if (eResult == CJitterBuffer::GetResult::Empty) break;
        out.push_back(eResult == CJitterBuffer::GetResult::Lost ? -1 : packet.nSeq);
    }
    return out;
}

// One run of the buffer: all arrivals are put first and only then drained, so expected shows the
// order after sorting, with -1 where a number never came.
struct CBufferCase {
    const char *szName;
    size_t nDelay;
    std::vector<uint16_t> arrivals;
    std::vector<int> expected;
    uint64_t nLate, nDuplicate;
};

// In lost_then_later_one 12 never arrives, yet 13 and 14 do, so the gap comes out as one loss
// between 11 and 13. In the wrap rows 0 follows 65535, so numbers cannot be compared as plain
// integers.
const CBufferCase kBufferCases[] = {
    {"in_order", 2, {10, 11, 12, 13}, {10, 11, 12, 13}, 0, 0},
    {"reordered", 3, {10, 12, 11, 13}, {10, 11, 12, 13}, 0, 0},
    {"lost_then_later_one", 2, {10, 11, 13, 14}, {10, 11, -1, 13, 14}, 0, 0},
    {"duplicate", 2, {10, 11, 11, 12}, {10, 11, 12}, 0, 1},
    {"across_the_wrap", 2, {65534, 65535, 0, 1}, {65534, 65535, 0, 1}, 0, 0},
    {"reordered_across_the_wrap", 3, {65535, 1, 0, 2}, {65535, 0, 1, 2}, 0, 0},
};

TEST(JitterBuffer, OrderLossAndDuplicates)
{
    for (const CBufferCase &c : kBufferCases) {
        // A capacity of 16 is well above the four arrivals of a row, so no row meets the overflow
        // rule.
        CJitterBuffer buffer(c.nDelay, 16);
        for (uint16_t nSeq : c.arrivals) buffer.Put(Packet(nSeq));
        EXPECT_EQ(Drain(buffer, 32), c.expected) << c.szName;
        EXPECT_EQ(buffer.Stats().nLate, c.nLate) << c.szName;
        EXPECT_EQ(buffer.Stats().nDuplicate, c.nDuplicate) << c.szName;
    }
}

TEST(JitterBuffer, HoldsItsDelayBeforeTheFirstAndAfterRunningDry)
{
    CJitterBuffer buffer(3, 16);
    buffer.Put(Packet(1));
    buffer.Put(Packet(2));
    EXPECT_TRUE(Drain(buffer, 8).empty()) << "two of a delay of three";
    buffer.Put(Packet(3));
    EXPECT_EQ(Drain(buffer, 8), (std::vector<int>{1, 2, 3}));
    // Running dry puts the buffer back to filling: packet 4 alone is one of the three it needs,
    // though 1 to 3 have already played.
    buffer.Put(Packet(4));
    EXPECT_TRUE(Drain(buffer, 8).empty()) << "dry: it fills again";
}

TEST(JitterBuffer, LatePacketsAreDropped)
{
    // With a delay of one the first packet is enough to start playing.
    CJitterBuffer buffer(1, 16);
    for (uint16_t nSeq : {5, 6, 7}) buffer.Put(Packet(nSeq));
    // Only two are taken, so 7 stays in the buffer and is the next number due when the old ones
    // come again.
    EXPECT_EQ(Drain(buffer, 2), (std::vector<int>{5, 6}));
    // A number already played counts as late, not as a duplicate; duplicate is for one still
    // waiting, as in the table above.
    EXPECT_EQ(buffer.Put(Packet(5)), CJitterBuffer::PutResult::Late) << "its turn is over";
    EXPECT_EQ(buffer.Put(Packet(6)), CJitterBuffer::PutResult::Late);
    EXPECT_EQ(Drain(buffer, 4), (std::vector<int>{7}));
    EXPECT_EQ(buffer.Stats().nLate, 2u);
}

TEST(JitterBuffer, AFloodKeepsItsBoundAndTheNewest)
{
    CJitterBuffer buffer(2, 16);
    // Nothing is taken out meanwhile, so of 5000 packets at most 16 can remain. The numbers stay
    // below 65536, so no wrap is involved.
    for (unsigned n = 0; n < 5000; ++n) buffer.Put(Packet(static_cast<uint16_t>(n)));
    EXPECT_LE(buffer.Size(), buffer.Capacity());
    EXPECT_EQ(buffer.Capacity(), 16u);
    EXPECT_GT(buffer.Stats().nOverflow, 4000u);
    const std::vector<int> out = Drain(buffer, 64);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), 4999) << "the newest stay";
    // A jump far ahead (a sender that restarted) does not leave the buffer waiting for the old numbers.
    CJitterBuffer jumped(1, 16);
    jumped.Put(Packet(100));
    // The step of 29900 is under half the number range (32768), so 30000 counts as newer than 100
    // and not as late.
    jumped.Put(Packet(30000));
    // Four results have to reach 30000. One loss for each missing number would give 100 and three
    // losses instead.
    EXPECT_EQ(Drain(jumped, 4).back(), 30000);
}

TEST(JitterBuffer, AFastSenderDoesNotGrowTheDelay)
{
    // One packet more than it plays, each round: past half its capacity (8 of 16) the oldest goes.
    CJitterBuffer buffer(2, 16);
    uint16_t nSeq = 0;
    // Two packets fill the delay up front, so the first round can already play.
    buffer.Put(Packet(nSeq++));
    buffer.Put(Packet(nSeq++));
    // Each round puts two and plays one. Over 50 rounds 102 go in and 50 come out, so 52 would be
    // left if none were skipped; with at most 9 left, at least 43 were skipped.
    for (int nRound = 0; nRound < 50; ++nRound) {
        buffer.Put(Packet(nSeq++));
        buffer.Put(Packet(nSeq++));
        // The check comes before Get, so the round's packet is taken from the shortened queue.
        buffer.DropIfBehind();
        CRtpPacket packet;
        // Skipping must also move the number that is due next, or Get would report the skipped
        // ones as lost.
        ASSERT_EQ(buffer.Get(packet), CJitterBuffer::GetResult::Packet);
    }
    EXPECT_LE(buffer.Size(), 9u) << "half its capacity and the packet of the round";
    EXPECT_GE(buffer.Stats().nSkipped, 40u);
    // Skips have a count of their own; the overflow count is for a full buffer, which this pace
    // never reaches.
    EXPECT_EQ(buffer.Stats().nOverflow, 0u);
}

TEST(JitterBuffer, TrimKeepsTheDelaysWorth)
{
    CJitterBuffer buffer(2, 16);
    for (uint16_t nSeq = 1; nSeq <= 10; ++nSeq) buffer.Put(Packet(nSeq));
    // Ten are waiting and the delay is two, so 1 to 8 go. Playing then starts at 9 with no losses
    // reported for them.
    buffer.Trim();
    EXPECT_EQ(Drain(buffer, 16), (std::vector<int>{9, 10}));
}

// PCMU code words of a constant level: 0x80 decodes to about +8000, 0xff to 0.
std::vector<uint8_t> Payload(uint8_t nCode)
{
    // 160 code words are 20 ms at 8000 Hz, one packet's worth.
    return std::vector<uint8_t>(160, nCode);
}

// Collects what the playout hands out, one entry per call. The function from Fn holds a pointer to
// this object, so the object has to stay in place for as long as that function is used.
struct CPlayed {
    std::vector<std::vector<int16_t>> frames;
    uint32_t nRate = 0;
    CRtpPlayout::PcmFn Fn()
    {
        return [this](const int16_t *p, size_t n, uint32_t nRate_) {
            // The samples are copied, so the frames can be compared after the call that delivered
            // them.
            frames.emplace_back(p, p + n);
            nRate = nRate_;
        };
    }
};

TEST(RtpPlayout, PacesFramesAndConcealsALossByFading)
{
    CRtpPlayout playout({{0, "PCMU", 8000, 1}}, 20);  // a packet 20 ms late plays: two packets of delay
    // Put and Play are given their time, so the test moves the clock by adding to t0 and never
    // sleeps.
    const auto t0 = CRtpPlayout::Clock::now();
    CPlayed played;
    const std::vector<uint8_t> loud = Payload(0x80);
    playout.Put(0, 1, 0, loud.data(), loud.size(), t0);
    playout.Play(t0, played.Fn());
    EXPECT_TRUE(played.frames.empty()) << "the buffer fills first";
    playout.Put(0, 2, 160, loud.data(), loud.size(), t0 + 20ms);
    playout.Put(0, 4, 480, loud.data(), loud.size(), t0 + 40ms);  // 3 is lost
    // The second packet has filled the delay, so playing starts here, at t0 + 20 ms, and not at
    // the first packet's arrival.
    playout.Play(t0 + 20ms, played.Fn());
    ASSERT_EQ(played.frames.size(), 1u) << "one frame due at the start";
    // The frames due at 40, 60 and 80 ms are delivered in this one call: three more, four in all.
    // A late caller gets what it missed.
    playout.Play(t0 + 80ms, played.Fn());
    ASSERT_EQ(played.frames.size(), 4u) << "2, the concealed 3, and 4, at 20 ms each";
    EXPECT_EQ(played.nRate, 8000u);
    // The concealed frame is as long as a real one, so the pace holds through a loss.
    EXPECT_EQ(played.frames[2].size(), 160u);
    // Index 1 is packet 2, the last real frame before the loss, and index 2 is the frame made up
    // for packet 3.
    EXPECT_GT(played.frames[1][0], 7000);
    EXPECT_EQ(played.frames[2][0], played.frames[1][0] / 2) << "the loss: the last frame at half its level";
    EXPECT_EQ(playout.Stats().nConcealed, 1u);
}

TEST(RtpPlayout, DropsOtherTypesAndTelephoneEvents)
{
    CRtpPlayout playout({{0, "PCMU", 8000, 1}, {101, "telephone-event", 8000, 1}}, 20);
    const std::vector<uint8_t> payload = Payload(0x80);
    const auto now = CRtpPlayout::Clock::now();
    EXPECT_FALSE(playout.Put(8, 1, 0, payload.data(), payload.size(), now)) << "PCMA was not offered";
    // The type is among the formats given, yet its packets are counted and never queued as audio.
    EXPECT_FALSE(playout.Put(101, 1, 0, payload.data(), 4, now)) << "a key press";
    EXPECT_FALSE(playout.Put(0, 1, 0, payload.data(), 0, now)) << "no payload";
    EXPECT_TRUE(playout.Put(0, 1, 0, payload.data(), payload.size(), now));
    EXPECT_EQ(playout.Stats().nEvents, 1u);
    // The two are type 8 and the packet without payload; the key press has its own count.
    EXPECT_EQ(playout.Stats().nUnknownType, 2u);
}

TEST(RtpPlayout, DecodesG722AtItsOwnRate)
{
    // G.722's RTP clock is 8000, its samples 16000 a second: 160 bytes are 320 samples.
    CRtpPlayout playout({{9, "G722", 8000, 1}}, 20);
    // Only sizes and rates are checked, so any constant byte will do.
    const std::vector<uint8_t> payload(160, 0x55);
    const auto now = CRtpPlayout::Clock::now();
    ASSERT_TRUE(playout.Put(9, 1, 0, payload.data(), payload.size(), now));
    // The timestamp moves by 160 although the packet decodes to 320 samples. This second packet is
    // also what fills the 20 ms delay.
    ASSERT_TRUE(playout.Put(9, 2, 160, payload.data(), payload.size(), now));
    CPlayed played;
    playout.Play(now, played.Fn());
    ASSERT_EQ(played.frames.size(), 1u) << "the first of two, the second due 20 ms on";
    EXPECT_EQ(played.frames[0].size(), 320u);
    EXPECT_EQ(played.nRate, 16000u);
}

// A UDP socket on 127.0.0.1 that sends RTP packets built here.
class CSender {
public:
    CSender() : m_nSocket(socket(AF_INET, SOCK_DGRAM, 0))
    {
        // The port is left at 0, so bind picks a free one. The number is then known before
        // anything is sent, and the receiver can be told its remote in advance.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nSocket, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    ~CSender() { close(m_nSocket); }
    uint16_t Port() const
    {
        sockaddr_in local{};
        socklen_t nLength = sizeof local;
        getsockname(m_nSocket, reinterpret_cast<sockaddr *>(&local), &nLength);
        return ntohs(local.sin_port);
    }
    void Send(uint16_t nPort, uint8_t nType, uint16_t nSeq, size_t nPayload = 160) const
    {
        // 12 bytes are the fixed RTP header. Its timestamp and source id keep the fill byte and
        // are the same in each packet, so only the sequence number tells these packets apart.
        std::vector<uint8_t> packet(12 + nPayload, 0x80);
        packet[0] = 0x80;  // version 2
        packet[1] = nType;
        // RTP carries the sequence number with its high byte first.
        packet[2] = static_cast<uint8_t>(nSeq >> 8);
        packet[3] = static_cast<uint8_t>(nSeq);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(nPort);
        sendto(m_nSocket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

private:
    int m_nSocket;
};

// The receiver's counts, read on the loop.
struct CCounts {
    CRtpReceiver::CStats stats;
    uint64_t nFrames = 0;
    bool bStreaming = false;
};

TEST(RtpReceiver, OnlyItsRemoteAndItsTypesAndTheEnd)
{
    CReLoop loop;
    std::string strError;
    ASSERT_TRUE(loop.Start(strError)) << strError;
    std::unique_ptr<CRtpReceiver> pReceiver;
    // Guards nFrames and ends, which the receiver's callbacks write on the loop's thread while the
    // test waits on its own.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t nFrames = 0;
    std::vector<std::string> ends;
    // Runs fn on the loop's thread and waits until it is done, so fn may use the caller's locals
    // by reference. It must not be called from the loop itself, which would wait for work it can
    // no longer run.
    const auto onLoop = [&loop](const std::function<void()> &fn) {
        std::promise<void> done;
        loop.Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    };
    CSender phone, stranger;
    onLoop([&] {
        CRtpReceiverSettings settings;
        settings.strLocalAddress = "127.0.0.1";
        settings.formats = {{0, "PCMU", 8000, 1}};
        settings.nJitterMs = 20;
        settings.nIdleMs = 300;
        // An ordinary packet here has 12 + 160 = 172 bytes and passes; one with 1000 bytes of
        // payload does not.
        settings.nMaxPacketBytes = 400;
        pReceiver = std::make_unique<CRtpReceiver>(settings);
        // A failed ASSERT leaves only this lambda; the promise is still set, so onLoop returns.
        ASSERT_TRUE(pReceiver->Open(strError)) << strError;
        ASSERT_TRUE(pReceiver->SetRemote("127.0.0.1", phone.Port(), strError)) << strError;
        pReceiver->SetPcmSink(
            [&](const int16_t *, size_t, uint32_t) {
                std::lock_guard<std::mutex> lock(mutex);
                ++nFrames;
                changed.notify_all();
            },
            true);
        pReceiver->OnEnd([&](const char *szReason) {
            std::lock_guard<std::mutex> lock(mutex);
            ends.push_back(szReason);
            changed.notify_all();
        });
    });
    uint16_t nPort = 0;
    onLoop([&] { nPort = pReceiver->LocalPort(); });
    ASSERT_NE(nPort, 0);
    stranger.Send(nPort, 0, 1);     // another address:port
    phone.Send(nPort, 8, 2);        // PCMA, not offered
    phone.Send(nPort, 0, 3, 1000);  // over the bound
    // Numbers 2 and 3 were refused before, so the buffer must start at 10. Had they been queued,
    // the frame count below would not be five.
    for (uint16_t nSeq = 10; nSeq < 15; ++nSeq) phone.Send(nPort, 0, nSeq);
    {
        // Five packets at most 20 ms of delay: all out well within the 300 ms idle limit and its margin.
        std::unique_lock<std::mutex> lock(mutex);
        // The 5 s are only a ceiling: the wait ends as soon as the end is reported. It releases
        // the mutex meanwhile, so the callbacks can run.
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return !ends.empty(); })) << "no end after idle_ms";
        EXPECT_EQ(nFrames, 5u);
        EXPECT_EQ(ends, std::vector<std::string>{"idle"});
    }
    CCounts counts;
    onLoop([&] { counts.stats = pReceiver->Stats(); });
    // Refused packets count as received too: one from the stranger, one of the wrong type, one too
    // large and five played.
    EXPECT_EQ(counts.stats.nPackets, 8u);
    EXPECT_EQ(counts.stats.nWrongSource, 1u);
    EXPECT_EQ(counts.stats.nWrongType, 1u);
    EXPECT_EQ(counts.stats.nTooLarge, 1u);
    // The receiver is destroyed on the loop's thread and before the stop. Afterwards Post refuses
    // work, and onLoop would wait for a promise nobody sets.
    onLoop([&] { pReceiver.reset(); });
    loop.Stop();
}

TEST(ReLoop, RunsPostedWorkInOrderOnItsThreadAndDropsItAfterStop)
{
    CReLoop loop;
    std::string strError;
    ASSERT_TRUE(loop.Start(strError)) << strError;
    std::vector<int> order;
    bool bOnLoop = true;
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(loop.Post([&, i] {
            // No lock is needed: these variables are written on the loop's thread and read only
            // after Stop has run the work out.
            order.push_back(i);
            bOnLoop = bOnLoop && loop.OnLoopThread();
        }));
    loop.Stop();  // what was posted before runs first
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(bOnLoop);
    EXPECT_FALSE(loop.Post([] {})) << "after the stop";
    // A stopped loop can be started again, with the same object.
    ASSERT_TRUE(loop.Start(strError)) << "again: " << strError;
    loop.Stop();
}

const char *const kDevices =
    "[[device]]\nname = \"cam1\"\nhost = \"127.0.0.1\"\nport = 9\nuser = \"u\"\n"
    "groups = [\"hall\"]\n";

// szZone holds only the keys below the [[paging.zone]] header; szError is the whole message, path
// and line included.
struct CZoneCase {
    const char *szName;
    const char *szZone;
    const char *szError;  // empty: accepted
};

const CZoneCase kZoneCases[] = {
    {"group_target", "address = \"239.1.1.1:5004\"\ntarget = \"group:hall\"\n", ""},
    {"not_multicast", "address = \"10.0.0.1:5004\"\ntarget = \"cam1\"\n",
     "/cfg/gw.toml:9: address must be a multicast group and a port: \"239.1.1.1:5004\" or \"[ff05::1]:5004\""},
    {"no_port", "address = \"239.1.1.1\"\ntarget = \"cam1\"\n",
     "/cfg/gw.toml:9: address must be a multicast group and a port: \"239.1.1.1:5004\" or \"[ff05::1]:5004\""},
    {"unknown_device", "address = \"239.1.1.1:5004\"\ntarget = \"cam9\"\n",
     "/cfg/gw.toml:10: no [[device]] named 'cam9'"},
    {"unknown_group", "address = \"239.1.1.1:5004\"\ntarget = \"group:yard\"\n",
     "/cfg/gw.toml:10: no [[device]] is in group 'yard'"},
    {"priority_word", "address = \"239.1.1.1:5004\"\ntarget = \"cam1\"\npriority = \"loud\"\n",
     "/cfg/gw.toml:11: priority must be a whole number from 0 to 100, \"normal\" (0) or \"alarm\" (100)"},
    {"priority_high", "address = \"239.1.1.1:5004\"\ntarget = \"cam1\"\npriority = 101\n",
     "/cfg/gw.toml:11: priority must be a whole number from 0 to 100, \"normal\" (0) or \"alarm\" (100)"},
    {"codec", "address = \"239.1.1.1:5004\"\ntarget = \"cam1\"\ncodec = \"GSM\"\n",
     "/cfg/gw.toml:11: codec must be PCMU, PCMA, G722 or opus, or a static payload type (0, 8, 9)"},
    {"unknown_key", "address = \"239.1.1.1:5004\"\ntarget = \"cam1\"\nvolume = 3\n",
     "/cfg/gw.toml:11: unknown key 'volume' in [[paging.zone]]"},
};

TEST(PagingSettings, ZonesCheckedWithTheirLine)
{
    for (const CZoneCase &c : kZoneCases) {
        CGatewayConfig config;
        std::string strError;
        const std::string strText = std::string(kDevices) + "\n[[paging.zone]]\n" + c.szZone;
        const bool bRead = ParseConfig(strText, "/cfg/gw.toml", config, strError);
        EXPECT_EQ(bRead, *c.szError == '\0') << c.szName << ": " << strError;
        if (!bRead) {
            // The message is compared in full, so a change of wording in the parser has to be made
            // in the table too.
            EXPECT_EQ(strError, c.szError) << c.szName;
        }
    }
}

TEST(PagingSettings, DefaultsAndTwoZones)
{
    CGatewayConfig config;
    std::string strError;
    const std::string strText = std::string(kDevices) +
                                "\n[paging]\njitter_ms = 80\n"
                                "[[paging.zone]]\naddress = \"239.1.1.1:5004\"\ntarget = \"cam1\"\n"
                                "[[paging.zone]]\nname = \"alarm\"\naddress = \"239.1.1.2:5004\"\n"
                                "target = \"group:hall\"\npriority = \"alarm\"\ncodec = \"8\"\nidle_ms = 250\n";
    ASSERT_TRUE(ParseConfig(strText, "/cfg/gw.toml", config, strError)) << strError;
    const CPagingConfig &paging = PagingOf(config);
    EXPECT_TRUE(paging.bEnabled);
    EXPECT_EQ(paging.nJitterMs, 80u);
    ASSERT_EQ(paging.zones.size(), 2u);
    // The first zone gives only address and target: its name falls back to the address, and
    // priority, codec and idle time to their defaults.
    EXPECT_EQ(paging.zones[0].strName, "239.1.1.1:5004");
    EXPECT_EQ(paging.zones[0].nPriority, 0u);
    EXPECT_EQ(paging.zones[0].format.strCodec, "PCMU");
    EXPECT_EQ(paging.zones[0].nIdleMs, 1000u);
    EXPECT_EQ(paging.zones[1].nPriority, kPagingAlarmPriority);
    // A codec may be given as a static payload type in quotes: "8" is PCMA.
    EXPECT_EQ(paging.zones[1].format.nPayloadType, 8);
    // TargetName leaves out the "group:" that marks the target as a group.
    EXPECT_EQ(paging.zones[1].TargetName(), "hall");
    // The same group and port twice is one zone's socket.
    const std::string strTwice = std::string(kDevices) +
                                 "[[paging.zone]]\naddress = \"239.1.1.1:5004\"\ntarget = \"cam1\"\n"
                                 "[[paging.zone]]\nname = \"b\"\naddress = \"239.1.1.1:5004\"\ntarget = \"cam1\"\n";
    CGatewayConfig twice;
    // The second zone has another name and is still refused, since the address and port decide.
    EXPECT_FALSE(ParseConfig(strTwice, "/cfg/gw.toml", twice, strError));
    EXPECT_NE(strError.find("two paging zones listen on 239.1.1.1:5004"), std::string::npos) << strError;
    CGatewayConfig none;
    ASSERT_TRUE(ParseConfig(kDevices, "/cfg/gw.toml", none, strError)) << strError;
    // A configuration without paging is valid, and paging is then off.
    EXPECT_FALSE(PagingOf(none).bEnabled);
}

}  // namespace
