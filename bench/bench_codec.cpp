// Encode and decode rates of every codec mode through the exported frame
// functions, beside spandsp doing the same coding on the same frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "allocount.h"
#include "benchrows.h"
#include "hi_voice.h"
#include "wavbuilder.h"

#if defined(VSA_BENCH_HAVE_SPANDSP)
#include <spandsp.h>
#endif

namespace {

// Times one codec call per iteration on frames cut from a shared signal, for this library and,
// where built in, for spandsp. Registration walks the mode table twice, encode then decode, and
// files each benchmark under a name that its summary row repeats, so the two must agree. The
// benchmark bodies prepare signal, frames and coder state first, then read the allocation counter,
// loop, and hand the totals to one common reporting step. Separately, the notes encode the same
// signal with both coders and compare the payload bytes.
constexpr size_t kSignalSamples = 80000;

// One table entry, passed by value to the benchmark functions, so a running benchmark holds its
// own copy.
struct ModeCase {
    int16_t nMode;
    const char *szName;
    int nCount;  // samples per frame: every sample carried
};

// The IMA WAV block mode takes 321 samples because its block header carries the first sample whole
// and the other 320 follow as 4-bit codes. The order here is the order of the summary rows and of
// the mode lists in the notes.
const ModeCase kModeCases[] = {
    {HI_VOICE_MODE_G711A, "G.711 A-law", 320},
    {HI_VOICE_MODE_G711U, "G.711 mu-law", 320},
    {HI_VOICE_MODE_G711A_SWAP, "G.711 A-law, swapped bytes", 320},
    {HI_VOICE_MODE_G711U_SWAP, "G.711 mu-law, swapped bytes", 320},
    {HI_VOICE_MODE_DVI4, "IMA ADPCM, DVI4 header", 320},
    {HI_VOICE_MODE_IMA, "IMA ADPCM, WAV block", 321},
    {HI_VOICE_MODE_DVI4_STREAM, "IMA ADPCM, no header", 320},
    {HI_VOICE_MODE_G726_16, "G.726 16 kbit/s", 320},
    {HI_VOICE_MODE_G726_24, "G.726 24 kbit/s", 320},
    {HI_VOICE_MODE_G726_32, "G.726 32 kbit/s", 320},
    {HI_VOICE_MODE_G726_40, "G.726 40 kbit/s", 320},
    {HI_VOICE_MODE_G726_16_MSB, "G.726 16 kbit/s, MSB first", 320},
    {HI_VOICE_MODE_G726_24_MSB, "G.726 24 kbit/s, MSB first", 320},
    {HI_VOICE_MODE_G726_32_MSB, "G.726 32 kbit/s, MSB first", 320},
    {HI_VOICE_MODE_G726_40_MSB, "G.726 40 kbit/s, MSB first", 320},
    {HI_VOICE_MODE_G726_16_WORD, "16 kbit/s ADPCM (mode 68)", 320},
};

// Modes 4 to 7 and 36 to 39 only. Mode 68 is 16 kbit/s ADPCM too but falls outside both ranges, so
// it gets no spandsp counterpart.
bool IsG726(int16_t nMode)
{
    return (nMode >= 4 && nMode <= 7) || (nMode >= 36 && nMode <= 39);
}

// Valid only for modes IsG726 accepts. The mask folds 36..39 onto 4..7, so mode 5 gives 5 - 2 = 3
// bits per sample and mode 39 gives 7 - 2 = 5.
int G726Bits(int16_t nMode)
{
    return (nMode & 31) - 2;
}

bool RewritesFrame(int16_t nMode)
{
    return nMode >= 36 && nMode <= 39;
}

// The signal cut into frames of nCount samples, as positions into it.
size_t FrameCount(int nCount)
{
    // The division drops a partial last frame: 320 samples per frame give 250 frames, 321 give 249
    // with 71 samples left over.
    return kSignalSamples / static_cast<size_t>(nCount);
}

// Items are samples, not calls, so rates stay comparable between 320-sample and 321-sample modes.
// The check on nCalls keeps a run with no iterations from dividing by zero.
void Finish(benchmark::State &state, uint64_t nCalls, uint64_t nSamples, uint64_t nAllocs)
{
    state.SetItemsProcessed(static_cast<int64_t>(nSamples));
    state.counters["allocs_per_call"] = nCalls > 0 ? static_cast<double>(nAllocs) / static_cast<double>(nCalls) : 0.0;
    state.counters["calls"] = static_cast<double>(nCalls);
}

void OursEncode(benchmark::State &state, ModeCase mc)
{
    const std::vector<int16_t> &signal = BenchSignal();
    HI_VOICE_STATE enc;
    // The reset must come before the loop: it fills the record with the mode that the frame calls
    // then work from. The state is not reset again when k wraps.
    HI_VOICE_EncReset(&enc, mc.nMode);
    HI_VOICE_FRAME frame;
    const size_t nFrames = FrameCount(mc.nCount);
    size_t k = 0;
    uint64_t nCalls = 0;
    // Read after the setup, so that building the signal and the other preparations do not count
    // against the calls.
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        int32_t nResult = HI_VOICE_EncodeFrame(&enc, signal.data() + k * static_cast<size_t>(mc.nCount), &frame,
                                               static_cast<int16_t>(mc.nCount));
        benchmark::DoNotOptimize(nResult);
        // Makes the compiler treat the written frame as observed; without it the stores could be
        // dropped as unused.
        benchmark::ClobberMemory();
        // Wraps by comparing rather than with a modulo, which keeps a division out of the timed
        // loop.
        k = k + 1 == nFrames ? 0 : k + 1;
        ++nCalls;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    Finish(state, nCalls, nCalls * static_cast<uint64_t>(mc.nCount), nAllocs);
}

// The signal's frames in one encoded sequence, so that a decoder carrying its
// state from frame to frame stays in step as it cycles through them.
std::vector<HI_VOICE_FRAME> OurFrames(const ModeCase &mc)
{
    const std::vector<int16_t> &signal = BenchSignal();
    HI_VOICE_STATE enc;
    HI_VOICE_EncReset(&enc, mc.nMode);
    std::vector<HI_VOICE_FRAME> frames(FrameCount(mc.nCount));
    for (size_t k = 0; k < frames.size(); ++k) {
        HI_VOICE_EncodeFrame(&enc, signal.data() + k * static_cast<size_t>(mc.nCount), &frames[k],
                             static_cast<int16_t>(mc.nCount));
    }
    return frames;
}

// Encodes all frames before timing starts, then cycles one decoder state through them.
void OursDecode(benchmark::State &state, ModeCase mc)
{
    const std::vector<HI_VOICE_FRAME> frames = OurFrames(mc);
    HI_VOICE_STATE dec;
    HI_VOICE_DecReset(&dec, mc.nMode);
    int16_t samples[HI_VOICE_MAX_SAMPLES + 1];
    HI_VOICE_FRAME scratch;
    const bool bCopy = RewritesFrame(mc.nMode);
    // The third header byte counts 16-bit words after the 4-byte header: 320 bytes of G.711 give
    // 160, so 4 + 2 * 160 = 324. The first frame's size serves for the rest because they share
    // mode and sample count.
    const size_t nFrameBytes = 4 + 2 * static_cast<size_t>(frames[0].au8Data[2]);
    size_t k = 0;
    uint64_t nCalls = 0;
    uint64_t nSamples = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        // Those modes reorder the payload in place: decode a fresh copy.
        HI_VOICE_FRAME *pFrame = const_cast<HI_VOICE_FRAME *>(&frames[k]);
        // The copy sits inside the timed loop, so the rates of modes 36 to 39 include it. Without
        // it, the second pass over the frames would decode payloads already reordered by the
        // first.
        if (bCopy) {
            std::memcpy(scratch.au8Data, frames[k].au8Data, nFrameBytes);
            pFrame = &scratch;
        }
        // Cleared on each pass, and the samples are added up from what the decoder reports, not
        // from the table's count.
        int16_t nCount = 0;
        int32_t nResult = HI_VOICE_DecodeFrame(&dec, pFrame, samples, &nCount);
        benchmark::DoNotOptimize(nResult);
        benchmark::ClobberMemory();
        nSamples += static_cast<uint64_t>(nCount);
        k = k + 1 == frames.size() ? 0 : k + 1;
        ++nCalls;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    Finish(state, nCalls, nSamples, nAllocs);
}

// Builds for instance "codec/decode/mode2/spandsp". The mode number keeps the names distinct
// within one direction and coder.
std::string Name(const char *szDir, const char *szWho, int16_t nMode)
{
    return std::string("codec/") + szDir + "/mode" + std::to_string(nMode) + "/" + szWho;
}

#if defined(VSA_BENCH_HAVE_SPANDSP)

// spandsp's counterpart of each mode: the same coding of the same frames.
enum class SpanCoder { None, G711, Ima, G726 };

// Which fields count depends on coder: nPacking matters for G.726 alone and nChunk for IMA alone.
// A default-made value means no counterpart.
struct SpanCase {
    SpanCoder coder = SpanCoder::None;
    int nParam = 0;    // G.711 law, IMA variant or G.726 bit rate
    int nPacking = 0;  // G.726 packing
    int nChunk = 0;    // IMA chunk size
    const char *szLabel = "";
};

// The swapped G.711 modes map to the plain laws, so spandsp's output differs from ours in byte
// order until SamePayloads swaps it. The two DVI4 modes differ only in chunk size: 0 for the one
// with a header, 320, the frame's sample count, for the one without.
SpanCase SpandspFor(int16_t nMode)
{
    SpanCase sc;
    switch (nMode) {
    case HI_VOICE_MODE_G711A:
    case HI_VOICE_MODE_G711A_SWAP:
        return SpanCase{SpanCoder::G711, G711_ALAW, 0, 0, "g711 A-law"};
    case HI_VOICE_MODE_G711U:
    case HI_VOICE_MODE_G711U_SWAP:
        return SpanCase{SpanCoder::G711, G711_ULAW, 0, 0, "g711 mu-law"};
    case HI_VOICE_MODE_IMA:
        return SpanCase{SpanCoder::Ima, IMA_ADPCM_IMA4, 0, 0, "ima_adpcm IMA4"};
    case HI_VOICE_MODE_DVI4:
        return SpanCase{SpanCoder::Ima, IMA_ADPCM_DVI4, 0, 0, "ima_adpcm DVI4"};
    case HI_VOICE_MODE_DVI4_STREAM:
        return SpanCase{SpanCoder::Ima, IMA_ADPCM_DVI4, 0, 320, "ima_adpcm DVI4 chunked"};
    default:
        break;
    }
    if (IsG726(nMode)) {
        // RIGHT packs the first code into the low bits (RFC 3551), LEFT into
        // the high bits (I.366.2), as the two frame layouts do.
        const bool bMsb = nMode >= 36;
        // The rate is 8000 samples/s times the code width: mode 6 has 4 bits, so 32000 with RIGHT
        // packing, and mode 38 the same rate with LEFT.
        return SpanCase{SpanCoder::G726, 8000 * G726Bits(nMode), bMsb ? G726_PACKING_LEFT : G726_PACKING_RIGHT, 0,
                        bMsb ? "g726 LEFT packing" : "g726 RIGHT packing"};
    }
    return sc;
}

// One spandsp coder context of either direction.
class SpanCodec {
public:
    // Passing nullptr makes spandsp allocate the context, which this object then owns. At most one
    // of the three pointers is set.
    explicit SpanCodec(const SpanCase &sc) : m_sc(sc)
    {
        switch (sc.coder) {
        case SpanCoder::G711:
            m_pG711 = g711_init(nullptr, sc.nParam);
            break;
        case SpanCoder::Ima:
            m_pIma = ima_adpcm_init(nullptr, sc.nParam, sc.nChunk);
            break;
        case SpanCoder::G726:
            m_pG726 = g726_init(nullptr, sc.nParam, G726_ENCODING_LINEAR, sc.nPacking);
            break;
        case SpanCoder::None:
            break;
        }
    }
    ~SpanCodec()
    {
        if (m_pG711 != nullptr) g711_free(m_pG711);
        if (m_pIma != nullptr) ima_adpcm_free(m_pIma);
        if (m_pG726 != nullptr) g726_free(m_pG726);
    }
    // A copy would hold the same context pointer, and both destructors would free it.
    SpanCodec(const SpanCodec &) = delete;
    SpanCodec &operator=(const SpanCodec &) = delete;

    // Takes a count of samples and returns the bytes written; pOut must have room for them, up to
    // one byte per sample with G.711.
    int Encode(uint8_t *pOut, const int16_t *pSamples, int nCount)
    {
        switch (m_sc.coder) {
        case SpanCoder::G711:
            return g711_encode(m_pG711, pOut, pSamples, nCount);
        case SpanCoder::Ima:
            return ima_adpcm_encode(m_pIma, pOut, pSamples, nCount);
        case SpanCoder::G726:
            return g726_encode(m_pG726, pOut, pSamples, nCount);
        case SpanCoder::None:
            break;
        }
        return 0;
    }
    // The count here is in bytes and the result in samples, the reverse of Encode.
    int Decode(int16_t *pSamples, const uint8_t *pData, int nBytes)
    {
        switch (m_sc.coder) {
        case SpanCoder::G711:
            return g711_decode(m_pG711, pSamples, pData, nBytes);
        case SpanCoder::Ima:
            return ima_adpcm_decode(m_pIma, pSamples, pData, nBytes);
        case SpanCoder::G726:
            return g726_decode(m_pG726, pSamples, pData, nBytes);
        case SpanCoder::None:
            break;
        }
        return 0;
    }

private:
    SpanCase m_sc;
    g711_state_t *m_pG711 = nullptr;
    ima_adpcm_state_t *m_pIma = nullptr;
    g726_state_t *m_pG726 = nullptr;
};

// Room for the largest frame of the table: G.711 at 320 samples makes 320 bytes.
constexpr size_t kSpanFrameBytes = 512;

// Cuts the signal by the same nCount as OursEncode, so both rates cover the same samples.
void SpanEncode(benchmark::State &state, ModeCase mc, SpanCase sc)
{
    const std::vector<int16_t> &signal = BenchSignal();
    SpanCodec codec(sc);
    uint8_t out[kSpanFrameBytes];
    const size_t nFrames = FrameCount(mc.nCount);
    size_t k = 0;
    uint64_t nCalls = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        int nBytes = codec.Encode(out, signal.data() + k * static_cast<size_t>(mc.nCount), mc.nCount);
        benchmark::DoNotOptimize(nBytes);
        benchmark::ClobberMemory();
        k = k + 1 == nFrames ? 0 : k + 1;
        ++nCalls;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    Finish(state, nCalls, nCalls * static_cast<uint64_t>(mc.nCount), nAllocs);
}

// nBytes is the filled part of au8Data, as the encoder returned it; the decoder is given just that
// much.
struct SpanFrame {
    uint8_t au8Data[kSpanFrameBytes];
    int nBytes;
};

void SpanDecode(benchmark::State &state, ModeCase mc, SpanCase sc)
{
    const std::vector<int16_t> &signal = BenchSignal();
    std::vector<SpanFrame> frames(FrameCount(mc.nCount));
    {
        // The encoder lives only in this block, so its context is freed before the decoder is made
        // and before allocations are counted.
        SpanCodec enc(sc);
        for (size_t k = 0; k < frames.size(); ++k) {
            frames[k].nBytes =
                enc.Encode(frames[k].au8Data, signal.data() + k * static_cast<size_t>(mc.nCount), mc.nCount);
        }
    }
    SpanCodec codec(sc);
    int16_t samples[1024];
    size_t k = 0;
    uint64_t nCalls = 0;
    uint64_t nSamples = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        int nCount = codec.Decode(samples, frames[k].au8Data, frames[k].nBytes);
        benchmark::DoNotOptimize(nCount);
        benchmark::ClobberMemory();
        nSamples += static_cast<uint64_t>(nCount);
        k = k + 1 == frames.size() ? 0 : k + 1;
        ++nCalls;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    Finish(state, nCalls, nSamples, nAllocs);
}

// Our payload against spandsp's bytes for the same samples, frame by frame.
bool SamePayloads(const ModeCase &mc, const SpanCase &sc)
{
    const std::vector<int16_t> &signal = BenchSignal();
    const std::vector<HI_VOICE_FRAME> ours = OurFrames(mc);
    // One encoder runs through the whole signal, as in OurFrames, so adaptive state builds up
    // alike on both sides and one early difference can carry into later frames.
    SpanCodec enc(sc);
    uint8_t out[kSpanFrameBytes];
    for (size_t k = 0; k < ours.size(); ++k) {
        int nBytes = enc.Encode(out, signal.data() + k * static_cast<size_t>(mc.nCount), mc.nCount);
        const uint8_t *pOurs = ours[k].au8Data;
        int nOurBytes = 2 * pOurs[2];
        if (mc.nMode == HI_VOICE_MODE_G711A_SWAP || mc.nMode == HI_VOICE_MODE_G711U_SWAP) {
            // Brings spandsp's bytes into the swapped layout, pair by pair: a b c d becomes b a d
            // c.
            for (int i = 0; i + 1 < nBytes; i += 2) std::swap(out[i], out[i + 1]);
        }
        // The lengths are compared first, so memcmp runs only over bytes both sides hold; the + 4
        // skips our frame header.
        if (nBytes != nOurBytes || std::memcmp(out, pOurs + 4, static_cast<size_t>(nBytes)) != 0) {
            return false;
        }
    }
    return true;
}

#endif  // VSA_BENCH_HAVE_SPANDSP

}  // namespace

const std::vector<int16_t> &BenchSignal()
{
    // Built once, on the first call, and shared by reference afterwards. The benchmarks here fetch
    // it before reading the allocation counter, so that first build is not charged to them.
    static const std::vector<int16_t> signal = SpeechLike(kSignalSamples + HI_VOICE_MAX_SAMPLES, 17);
    return signal;
}

void RegisterCodecBenchmarks(std::vector<BenchRow> &rows)
{
    for (const char *szDir : {"encode", "decode"}) {
        const bool bEncode = std::strcmp(szDir, "encode") == 0;
        for (const ModeCase &mc : kModeCases) {
            BenchRow row;
            row.strWork = std::string(szDir) + " " + mc.szName + " (mode " + std::to_string(mc.nMode) + ", " +
                          std::to_string(mc.nCount) + " samples)";
            row.strOurs = Name(szDir, "ours", mc.nMode);
            // Stays 0, meaning no target, for modes without a case below and for builds without
            // spandsp.
            row.dTarget = 0.0;
            benchmark::RegisterBenchmark(row.strOurs.c_str(), bEncode ? OursEncode : OursDecode, mc);
#if defined(VSA_BENCH_HAVE_SPANDSP)
            const SpanCase sc = SpandspFor(mc.nMode);
            if (sc.coder != SpanCoder::None) {
                row.strTheirs = Name(szDir, "spandsp", mc.nMode);
                row.strTheirsLabel = sc.szLabel;
                benchmark::RegisterBenchmark(row.strTheirs.c_str(), bEncode ? SpanEncode : SpanDecode, mc, sc);
            }
            if (mc.nMode == HI_VOICE_MODE_G711A || mc.nMode == HI_VOICE_MODE_G711U) {
                row.dTarget = bEncode ? 3.0 : 2.0;
            } else if (mc.nMode == HI_VOICE_MODE_IMA) {
                row.dTarget = bEncode ? 4.0 : 2.5;
            } else if (IsG726(mc.nMode) && mc.nMode < 36) {
                row.dTarget = 2.0;
            }
#endif
            rows.push_back(row);
        }
    }
}

// Runs both encoders over the signal for each mode with a counterpart, so a call costs real work,
// not just formatting.
std::vector<std::string> CodecNotes()
{
    std::vector<std::string> notes;
#if defined(VSA_BENCH_HAVE_SPANDSP)
    std::string strSame;
    std::string strDiffer;
    for (const ModeCase &mc : kModeCases) {
        const SpanCase sc = SpandspFor(mc.nMode);
        if (sc.coder == SpanCoder::None) continue;
        // The reference picks the list this mode joins; the next line puts a comma before each
        // entry but the first.
        std::string &list = SamePayloads(mc, sc) ? strSame : strDiffer;
        list += (list.empty() ? "" : ", ") + std::to_string(mc.nMode);
    }
    notes.push_back("Payload bytes identical to spandsp's for the same samples in modes: " +
                    (strSame.empty() ? std::string("none") : strSame) +
                    (strDiffer.empty() ? std::string() : "; different in modes: " + strDiffer) + ".");
    // Fixed text, printed whatever the comparison above found. As an example of the mu-law case,
    // -5 by magnitude is 5, which drops to 4, while flooring gives -8.
    notes.push_back(
        "Known differences: for negative samples that are not multiples of 4 spandsp's mu-law takes the "
        "magnitude before dropping the two low bits, this coder floors first (modes 2, 66); spandsp's "
        "DVI4 header holds the predicted value big-endian (mode 3).");
#else
    notes.push_back("spandsp was not found at build time: no comparison.");
#endif
    return notes;
}
