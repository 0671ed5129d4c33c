// RTP packets put in order and handed out at the sender's pace: a packet
// waits until the buffer holds its delay's worth, out-of-order packets take
// their place, a gap that the next packet passes is a loss for the caller
// to conceal, and one that comes after its turn is dropped. Its size is
// fixed at construction, so a flood costs the oldest packets, not memory.
#ifndef GATEWAY_JITTERBUFFER_H
#define GATEWAY_JITTERBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vsagw {

struct CRtpPacket {
    uint16_t nSeq = 0;
    uint32_t nTimestamp = 0;
    uint8_t nPayloadType = 0;
    std::vector<uint8_t> payload;
};

class CJitterBuffer {
public:
    enum class PutResult { Kept, Duplicate, Late, Overflow };  // Overflow: kept, the oldest went
    enum class GetResult { Packet, Lost, Empty };

    // nDelay packets are held before the first goes out (and after the
    // buffer ran dry); it holds at most nCapacity (at least nDelay + 1) rounded up to a power of two.
    CJitterBuffer(size_t nDelay, size_t nCapacity);

    PutResult Put(CRtpPacket &&packet);
    // The next packet in sequence; Lost when it is missing and a later one
    // is there (its turn is over); Empty while filling or when dry.
    GetResult Get(CRtpPacket &packet);
    void Clear();
    // Only the newest delay's worth stays: a stream taken up late plays from now, not from its backlog.
    void Trim();
    // A sender whose clock runs a little fast fills the buffer over a long
    // page: past half the capacity, the oldest packet goes (true when one
    // did). Below that a backlog stays, such as a page's start held while
    // its devices were claimed.
    bool DropIfBehind();

    size_t Size() const { return m_nCount; }
    size_t Capacity() const { return m_slots.size(); }

    struct CStats {
        uint64_t nPut = 0, nDuplicate = 0, nLate = 0, nOverflow = 0, nLost = 0, nSkipped = 0;
    };
    const CStats &Stats() const { return m_stats; }

private:
    // Sequence numbers as a distance from the next to go out, wrap included.
    int Distance(uint16_t nSeq) const { return static_cast<int16_t>(static_cast<uint16_t>(nSeq - m_nNext)); }
    size_t SlotOf(uint16_t nSeq) const { return nSeq % m_slots.size(); }
    void DropOldest();

    struct CSlot {
        bool bFull = false;
        CRtpPacket packet;
    };
    std::vector<CSlot> m_slots;
    size_t m_nDelay;
    size_t m_nCount = 0;
    uint16_t m_nNext = 0;     // the sequence number due next
    bool m_bStarted = false;  // m_nNext is set
    bool m_bFilling = true;   // holding packets until nDelay are there
    CStats m_stats;
};

}  // namespace vsagw

#endif  // GATEWAY_JITTERBUFFER_H
