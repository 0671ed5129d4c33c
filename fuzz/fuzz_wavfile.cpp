// The WAV loader of the send-audio instance over any file bytes: the bytes are
// written to a temporary file and loaded twice by one instance, as two
// SendMediaFile calls would. A loaded data chunk must be bytes of the file that
// follow a "data" chunk header, no more than that header declares, and no load
// may leave a descriptor open.
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz/fuzzinput.h"
#include "vexansendaudio/sendaudio.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

std::string TempPath()
{
    static std::string strPath;
    if (strPath.empty()) {
        const char *szDir = std::getenv("TMPDIR");
        strPath = std::string(szDir && *szDir ? szDir : "/tmp") + "/vsa_fuzz_wav_" + std::to_string(getpid()) + ".wav";
    }
    return strPath;
}

// The lowest free descriptor: it moves up when a descriptor leaks.
int LowestFreeDescriptor()
{
    int nFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(nFd >= 0);
    ::close(nFd);
    return nFd;
}

uint32_t Le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Whether the loaded bytes are the start of some "data" chunk's data in the file.
bool FollowsDataHeader(const uint8_t *pFile, size_t nFile, const uint8_t *pLoaded, size_t nLoaded)
{
    for (size_t p = 8; p + nLoaded <= nFile; ++p) {
        if (std::memcmp(pFile + p - 8, "data", 4) != 0) continue;
        if (nLoaded > Le32(pFile + p - 4)) continue;
        if (nLoaded == 0 || std::memcmp(pFile + p, pLoaded, nLoaded) == 0) return true;
    }
    return false;
}

bool Contains(const uint8_t *pFile, size_t nFile, const char *szId)
{
    for (size_t p = 0; p + 4 <= nFile; ++p)
        if (std::memcmp(pFile + p, szId, 4) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    const std::string strPath = TempPath();
    const int nFreeFd = LowestFreeDescriptor();
    int nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(nFd >= 0);
    FUZZ_CHECK(nSize == 0 || ::write(nFd, pData, nSize) == static_cast<ssize_t>(nSize));
    ::close(nFd);

    {
        CSendAudio instance;
        int32_t nFirst = instance.LoadWaveFile(strPath);
        std::vector<uint8_t> first;
        if (nFirst) {
            FUZZ_CHECK(instance.GetWaveData() != nullptr && instance.GetWaveSize() >= 0);
            first.assign(instance.GetWaveData(), instance.GetWaveData() + instance.GetWaveSize());
            FUZZ_CHECK(Contains(pData, nSize, "RIFF") && Contains(pData, nSize, "WAVE") &&
                       Contains(pData, nSize, "fmt "));
            FUZZ_CHECK(FollowsDataHeader(pData, nSize, first.data(), first.size()));
        }
        int32_t nSecond = instance.LoadWaveFile(strPath);
        FUZZ_CHECK(nSecond == nFirst);
        if (nSecond) {
            FUZZ_CHECK(static_cast<size_t>(instance.GetWaveSize()) == first.size());
            FUZZ_CHECK(first.empty() || std::memcmp(instance.GetWaveData(), first.data(), first.size()) == 0);
        }
    }
    FUZZ_CHECK(LowestFreeDescriptor() == nFreeFd);
    return 0;
}
