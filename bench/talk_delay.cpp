// vsa_talk_delay: what the gateway's talk resampler holds back, for the
// gateway bench. It feeds 16-bit mono PCM through the converter a talk uses
// (CPcmConverter with LowDelay resampling), in the pieces a talk's messages
// would bring, and prints after each piece the 8000 Hz samples given out so
// far and the converter's stated delay (DelayMs(), libsoxr's soxr_delay()).
// The counts do not depend on the samples, only on the rate and the pieces,
// so the bench can tell which piece completed each frame of a real talk.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "audioinput.h"
#include "cli.h"
#include "pcm.h"
#include "terminal.h"

using namespace vsatool;

namespace {

const char *const kTool = "vsa_talk_delay";

}  // namespace

int main(int argc, char **argv)
{
    long long nRate = 48000, nPiece = 192;
    CLI::App app(
        "Reads 16-bit little-endian mono PCM at RATE on standard input, feeds\n"
        "it to the talk's low-delay converter PIECE samples at a time, and\n"
        "prints one line per piece: the 8000 Hz samples out so far and the\n"
        "converter's stated delay in ms (soxr_delay).");
    InitApp(app, kTool, ProjectVersion(), "Exit status: 0 done, 1 failure, 2 bad command line.");
    AddNumber(app, "--rate", nRate, "input rate in Hz (48000)", "HZ", 1000LL, 384000LL);
    AddNumber(app, "--piece", nPiece, "samples per piece, as one talk message (192)", "N", 1LL, 1000000LL);
    if (int rc = ParseCommandLine(app, kTool, argc, argv); rc >= 0) return rc;

    CPcmConverter converter;
    std::string strError;
    if (!converter.Init(static_cast<uint32_t>(nRate), 1, 0.0, strError, CPcmConverter::Resampling::LowDelay)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitFailure;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(nPiece) * 2);
    std::vector<int16_t> piece, out;
    size_t nOut = 0;
    for (;;) {
        const size_t nGot = ReadUpTo(STDIN_FILENO, bytes.data(), bytes.size()) / 2;
        if (nGot == 0) break;
        piece.resize(nGot);
        for (size_t i = 0; i < nGot; ++i) piece[i] = SampleFromBytes(&bytes[2 * i]);
        out.clear();
        converter.PushInt16(piece.data(), nGot, out);
        nOut += out.size();
        std::printf("%zu %.3f\n", nOut, converter.DelayMs());
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}
