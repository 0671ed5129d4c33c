// PCM bytes: 16-bit samples as the library and raw streams carry them, little-endian.
#ifndef HOSTSUPPORT_PCM_H
#define HOSTSUPPORT_PCM_H

#include <cstddef>
#include <cstdint>

namespace vsatool {

void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes);
int16_t SampleFromBytes(const uint8_t *pBytes);

}  // namespace vsatool

#endif  // HOSTSUPPORT_PCM_H
