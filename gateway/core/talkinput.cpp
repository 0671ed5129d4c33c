/*
 * Turns a client's byte messages into device frames and follows the state of the talk. Feed joins
 * bytes into samples, resamples them, cuts them into chunks and pushes these to the link; End
 * flushes what is left along the same path. Worker events come back through the relay, but the
 * counts move only when the owner calls TakeEvents. SetRate has to come before the first Feed, and
 * Start before the limits are checked.
 */
#include "talkinput.h"

#include "pcm.h"

namespace vsagw {

CTalkInput::CTalkInput(std::vector<CDevice *> devices, std::chrono::seconds maxTalk, std::chrono::seconds idle) :
    m_pRelay(std::make_shared<CTalkRelay>())
{
    // The callback holds the relay itself rather than this object, because workers share the link
    // and may still notify after this object is gone.
    std::shared_ptr<CTalkRelay> pRelay = m_pRelay;
    m_pLink = std::make_shared<CTalkLink>(std::move(devices), [pRelay] { pRelay->Notify(); });
    m_pLink->SetLimits(maxTalk, idle);
    std::string strError;
    // Until SetRate succeeds, input is taken to be at the device rate already.
    m_converter.Init(vsatool::kDeviceRate, 1, 0.0, strError);
}

CTalkInput::~CTalkInput()
{
    // Detach takes the mutex that Notify holds during the callback, so once it returns no callback
    // is running or will follow, not even for the events End leads to.
    m_pRelay->Detach();
    End("closed");
}

std::vector<CTalkEvent> CTalkInput::TakeEvents()
{
    std::vector<CTalkEvent> events = m_pLink->TakeEvents();
    for (const CTalkEvent &event : events) {
        switch (event.eKind) {
        case CTalkEvent::Ready:
            ++m_nReported;
            break;
        case CTalkEvent::Failed:
            if (!m_bStarted) ++m_nReported;
            break;
        case CTalkEvent::Paused:
            ++m_nPaused;
            break;
        case CTalkEvent::Resumed:
            if (m_nPaused > 0) --m_nPaused;
            m_lastAudio = Clock::now();  // a client told to wait is not idle
            break;
        default:
            break;
        }
    }
    return events;
}

void CTalkInput::Start()
{
    m_bStarted = true;
    m_start = m_lastAudio = Clock::now();
}

bool CTalkInput::SetRate(uint32_t nRate)
{
    std::string strError;
    // The early tests short-circuit, so a late or repeated call leaves the working converter
    // untouched.
    if (m_nMessages > 0 || m_bGotRate || nRate == 0 ||
        !m_converter.Init(nRate, 1, 0.0, strError, vsatool::CPcmConverter::Resampling::LowDelay))
        return false;
    m_bGotRate = true;
    return true;
}

size_t CTalkInput::Feed(const std::string &strBytes)
{
    std::vector<uint8_t> bytes;
    // The byte left over goes in front: 5 bytes give 2 samples and keep 1, then 3 more make 4
    // bytes, or 2 samples.
    if (m_bOddByte) bytes.push_back(m_nOddByte);
    m_nBytes += strBytes.size();
    bytes.insert(bytes.end(), strBytes.begin(), strBytes.end());
    m_bOddByte = bytes.size() % 2 != 0;
    if (m_bOddByte) {
        m_nOddByte = bytes.back();
        bytes.pop_back();
    }
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = vsatool::SampleFromBytes(&bytes[2 * i]);
    std::vector<int16_t> converted;
    m_converter.PushInt16(samples.data(), samples.size(), converted);
    m_chunker.PushSamples(converted.data(), converted.size());
    ++m_nMessages;
    // Any message restarts the idle clock, even one too short to fill a chunk.
    m_lastAudio = Clock::now();
    return FeedChunks(false);
}

const char *CTalkInput::LimitReached(Clock::time_point now) const
{
    // Tested first and without regard to pauses, so a waiting alarm does not extend the longest
    // talk.
    if (now - m_start >= m_pLink->MaxTalk()) return "max-talk";
    if (m_nPaused == 0 && now - m_lastAudio >= m_pLink->IdleLimit()) return "idle";
    return nullptr;
}

void CTalkInput::End(const char *szReason)
{
    if (m_szEndReason) return;
    // Only the pointer is kept, so the text must outlive this object, as a string literal does.
    m_szEndReason = szReason;
    if (m_bStarted) {
        std::vector<int16_t> tail;
        m_converter.Finish(tail);
        m_chunker.PushSamples(tail.data(), tail.size());
        FeedChunks(true);
    }
    // Comes after the tail is pushed: a worker with an empty queue leaves as soon as it sees the
    // end, and would miss those chunks.
    m_pLink->End();
}

size_t CTalkInput::FeedChunks(bool bPadLast)
{
    const std::vector<CChunk> chunks = TakeChunks(bPadLast);
    // Counts each chunk once, however many devices it goes to.
    m_nFrames += chunks.size();
    return chunks.empty() ? 0 : m_pLink->Push(chunks);
}

std::vector<CChunk> CTalkInput::TakeChunks(bool bPadLast)
{
    std::vector<CChunk> chunks;
    for (;;) {
        // A new buffer each round, since queued chunks are shared with the workers and must not be
        // overwritten.
        auto pChunk = std::make_shared<std::vector<uint8_t>>(vsatool::kFrameBytes);
        const bool bGot = bPadLast ? m_chunker.TakePadded(pChunk->data()) : m_chunker.TakeChunk(pChunk->data());
        if (!bGot) break;
        chunks.push_back(std::move(pChunk));
    }
    return chunks;
}

}  // namespace vsagw
