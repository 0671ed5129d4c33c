#include "jitterbuffer.h"

#include <algorithm>

namespace vsagw {

namespace {

// A power of two, so that consecutive sequence numbers take distinct slots across the 16-bit wrap.
size_t SlotCount(size_t nAtLeast)
{
    size_t nCount = 2;
    while (nCount < nAtLeast && nCount < 32768) nCount *= 2;
    return nCount;
}

}  // namespace

CJitterBuffer::CJitterBuffer(size_t nDelay, size_t nCapacity) :
    m_slots(SlotCount(std::max(nCapacity, nDelay + 1))), m_nDelay(std::max<size_t>(nDelay, 1))
{}

CJitterBuffer::PutResult CJitterBuffer::Put(CRtpPacket &&packet)
{
    ++m_stats.nPut;
    if (!m_bStarted) {
        m_nNext = packet.nSeq;
        m_bStarted = true;
    }
    int nDistance = Distance(packet.nSeq);
    if (nDistance < 0) {
        // Behind the next due: late, unless nothing waits and the stream jumped back (a new sender).
        if (m_nCount > 0 || nDistance > -static_cast<int>(m_slots.size())) {
            ++m_stats.nLate;
            return PutResult::Late;
        }
        m_nNext = packet.nSeq;
        nDistance = 0;
    }
    if (m_nCount == 0 && m_bFilling) {
        // Filling after a silence: the stream starts at the first packet held.
        m_nNext = packet.nSeq;
        nDistance = 0;
    }
    PutResult eResult = PutResult::Kept;
    // Too far ahead to hold beside what waits: the oldest turns go.
    while (static_cast<size_t>(nDistance) >= m_slots.size()) {
        DropOldest();
        eResult = PutResult::Overflow;
        nDistance = Distance(packet.nSeq);
        if (m_nCount == 0) {
            m_nNext = packet.nSeq;
            nDistance = 0;
        }
    }
    CSlot &slot = m_slots[SlotOf(packet.nSeq)];
    if (slot.bFull) {
        ++m_stats.nDuplicate;
        return PutResult::Duplicate;
    }
    slot.bFull = true;
    slot.packet = std::move(packet);
    ++m_nCount;
    if (eResult == PutResult::Overflow) ++m_stats.nOverflow;
    return eResult;
}

void CJitterBuffer::DropOldest()
{
    CSlot &slot = m_slots[SlotOf(m_nNext)];
    if (slot.bFull) {
        slot.bFull = false;
        slot.packet.payload.clear();
        --m_nCount;
    }
    ++m_nNext;
}

CJitterBuffer::GetResult CJitterBuffer::Get(CRtpPacket &packet)
{
    if (m_nCount == 0) {
        m_bFilling = true;
        return GetResult::Empty;
    }
    if (m_bFilling) {
        if (m_nCount < m_nDelay) return GetResult::Empty;
        m_bFilling = false;
    }
    CSlot &slot = m_slots[SlotOf(m_nNext)];
    ++m_nNext;
    if (!slot.bFull) {
        ++m_stats.nLost;
        return GetResult::Lost;
    }
    slot.bFull = false;
    packet = std::move(slot.packet);
    slot.packet.payload.clear();
    --m_nCount;
    return GetResult::Packet;
}

void CJitterBuffer::Trim()
{
    while (m_nCount > m_nDelay) DropOldest();
    m_bFilling = true;
}

bool CJitterBuffer::DropIfBehind()
{
    if (m_bFilling || m_nCount <= std::max(m_slots.size() / 2, 2 * m_nDelay)) return false;
    DropOldest();
    ++m_stats.nSkipped;
    return true;
}

void CJitterBuffer::Clear()
{
    for (CSlot &slot : m_slots) {
        slot.bFull = false;
        slot.packet.payload.clear();
    }
    m_nCount = 0;
    m_bStarted = false;
    m_bFilling = true;
}

}  // namespace vsagw
