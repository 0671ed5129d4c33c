/*
 * Multiplies a device's volume with a group's and applies the result as a gain to 16-bit
 * little-endian PCM. Both functions cap volumes at kMaxVolume first, so the gain stays at or below
 * unity and the 32-bit products stay in range. They keep no state between calls.
 */
#include "volume.h"

#include <algorithm>
#include <cstring>

namespace vsagw {

CVolume CombinedVolume(const CVolume &device, const CVolume &group)
{
    const unsigned nDevice = std::min(device.nVolume, kMaxVolume);
    const unsigned nGroup = std::min(group.nVolume, kMaxVolume);
    // Half of kMaxVolume is added to round to the nearest: 50 and 25 give (1250 + 50) / 100 = 13.
    return {(nDevice * nGroup + kMaxVolume / 2) / kMaxVolume, device.bMuted || group.bMuted};
}

void ApplyVolume(const uint8_t *pIn, size_t nBytes, const CVolume &volume, uint8_t *pOut)
{
    const int32_t nVolume = static_cast<int32_t>(std::min(volume.nVolume, kMaxVolume));
    if (volume.bMuted || nVolume == 0) {
        std::memset(pOut, 0, nBytes);
        return;
    }
    if (nVolume == static_cast<int32_t>(kMaxVolume)) {
        std::memmove(pOut, pIn, nBytes);
        return;
    }
    for (size_t i = 0; i + 1 < nBytes; i += 2) {
        // The cast to int16_t restores the sign: bytes 0x00 0x80 are -32768, which at volume 50
        // becomes (-1638400 - 50) / 100 = -16384.
        const int32_t nSample = static_cast<int16_t>(static_cast<uint16_t>(pIn[i] | (pIn[i + 1] << 8)));
        // Half away from zero, so that a sample and its negative scale alike.
        const int32_t nScaled = nSample * nVolume;
        const int32_t nHalf = static_cast<int32_t>(kMaxVolume / 2);
        const int32_t nOut = nScaled >= 0 ? (nScaled + nHalf) / static_cast<int32_t>(kMaxVolume)
                                          : (nScaled - nHalf) / static_cast<int32_t>(kMaxVolume);
        const uint16_t nBits = static_cast<uint16_t>(static_cast<int16_t>(nOut));
        pOut[i] = static_cast<uint8_t>(nBits & 0xFF);
        pOut[i + 1] = static_cast<uint8_t>(nBits >> 8);
    }
    if (nBytes % 2 != 0) pOut[nBytes - 1] = 0;  // half a sample: never sent, kept silent
}

}  // namespace vsagw
