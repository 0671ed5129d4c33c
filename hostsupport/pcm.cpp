#include "pcm.h"

namespace vsatool {

void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes)
{
    for (size_t i = 0; i < nCount; ++i) {
        uint16_t u = static_cast<uint16_t>(pSamples[i]);
        pBytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
        pBytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

int16_t SampleFromBytes(const uint8_t *pBytes)
{
    return static_cast<int16_t>(static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8)));
}

}  // namespace vsatool
