// A device's or a group's volume and mute, applied on the gateway's side as a
// gain on the PCM it sends: the device's own speaker level is not touched.
#ifndef GATEWAY_VOLUME_H
#define GATEWAY_VOLUME_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vsagw {

constexpr unsigned kMaxVolume = 100;

struct CVolume {
    unsigned nVolume = 100;  // 0..100: a share of the amplitude
    bool bMuted = false;
};

inline bool operator==(const CVolume &a, const CVolume &b)
{
    return a.nVolume == b.nVolume && a.bMuted == b.bMuted;
}

// What a frame plays at: a group job at the group's volume times the
// device's own, muted when either is.
CVolume CombinedVolume(const CVolume &device, const CVolume &group);

// One volume that any thread reads and sets; the worker reads it at every
// frame, so a change is heard from the next frame sent.
class CVolumeCell {
public:
    explicit CVolumeCell(unsigned nVolume = kMaxVolume) : m_nPacked(Pack({nVolume, false})) {}
    CVolume Get() const { return Unpack(m_nPacked.load(std::memory_order_relaxed)); }
    void Set(const CVolume &volume) { m_nPacked.store(Pack(volume), std::memory_order_relaxed); }

private:
    static uint32_t Pack(const CVolume &volume) { return (volume.nVolume & 0xFFu) | (volume.bMuted ? 0x100u : 0u); }
    static CVolume Unpack(uint32_t nPacked) { return {nPacked & 0xFFu, (nPacked & 0x100u) != 0}; }

    std::atomic<uint32_t> m_nPacked;
};

// 16-bit LE mono PCM from pIn to pOut (nBytes each) at that volume: 100
// copies it exactly, a lower volume scales each sample (rounded to the
// nearest, so never louder than it was: no clipping), 0 or mute gives silence.
void ApplyVolume(const uint8_t *pIn, size_t nBytes, const CVolume &volume, uint8_t *pOut);

}  // namespace vsagw

#endif  // GATEWAY_VOLUME_H
