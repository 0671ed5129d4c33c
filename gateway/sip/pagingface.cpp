/*
 * Plays multicast pages on the gateway's devices, with one run object per configured zone. When a
 * zone's receiver reports a stream, the zone tries to claim its devices as a talk; once those
 * devices have reported, the talk starts and the receiver feeds it. Silence, a limit, a stop or a
 * more important page ends it, and freed devices are offered to the zones still waiting. Zones and
 * their timers belong to the event loop's thread, so the face posts its work there. Only the
 * finished status document crosses threads, under a mutex.
 */
#include "pagingface.h"

#include <algorithm>
#include <future>
#include <re.h>

#include "device.h"
#include "log.h"
#include "rtpreceiver.h"
#include "talkinput.h"

namespace vsagw {

namespace {

// How often a page that waits for its devices asks again, and a page's limits are looked at.
constexpr uint64_t kRetryMs = 100;
constexpr size_t kMaxPacketBytes = 1500;
constexpr std::chrono::milliseconds kStatusWait(
    1000);  // the loop answers in microseconds; a stalled one costs this  // an Ethernet frame's payload: no phone pages in larger ones

// Compares device pointers, so both lists must come from the same registry. An empty list overlaps
// nothing.
bool Overlap(const std::vector<CDevice *> &a, const std::vector<CDevice *> &b)
{
    return std::any_of(a.begin(), a.end(), [&b](CDevice *p) { return std::find(b.begin(), b.end(), p) != b.end(); });
}

}  // namespace

// One zone: its receiver, and its page while one plays. The loop's alone.
class CPagingZoneRun : public std::enable_shared_from_this<CPagingZoneRun> {
public:
    // Waiting has a stream but no devices; Interrupted lost them to a higher page and may resume;
    // Ended finished before its stream did and stays out until that stops. The order must match
    // kStates in ToJson.
    enum class State { Idle, Waiting, Paging, Interrupted, Ended, Failed };

    CPagingZoneRun(CPagingFace &face, CPagingZone zone, uint32_t nJitterMs) :
        m_face(face), m_zone(std::move(zone)), m_nJitterMs(nJitterMs), m_pTimer(std::make_unique<struct tmr>())
    {
        tmr_init(m_pTimer.get());
    }

    // The running timer holds a bare pointer to this zone and would otherwise fire on a destroyed
    // one.
    ~CPagingZoneRun() { tmr_cancel(m_pTimer.get()); }

    // Apart from the constructor because weak_from_this works only once a shared_ptr owns the
    // zone; before that the callbacks below would hold nothing and do nothing.
    bool Open(std::string &strError)
    {
        CRtpReceiverSettings settings;
        settings.strLocalAddress = m_zone.strGroup;  // bound to the group: another group's packets stay out
        settings.nLocalPort = static_cast<uint16_t>(m_zone.nPort);
        settings.strGroup = m_zone.strGroup;
        settings.strInterface = m_zone.strInterface;
        settings.formats = {m_zone.format};
        settings.nJitterMs = m_nJitterMs;
        settings.nIdleMs = m_zone.nIdleMs;
        settings.nMaxPacketBytes = kMaxPacketBytes;
        m_pReceiver = std::make_unique<CRtpReceiver>(settings);
        // The zone owns the receiver and the receiver owns these callbacks: a strong pointer here
        // would be a cycle that keeps both alive.
        std::weak_ptr<CPagingZoneRun> pWeak = weak_from_this();
        m_pReceiver->OnActive([pWeak] {
            if (auto pSelf = pWeak.lock()) pSelf->OnStreamStarted();
        });
        m_pReceiver->OnEnd([pWeak](const char *szReason) {
            if (auto pSelf = pWeak.lock()) pSelf->OnStreamEnded(szReason);
        });
        if (!m_pReceiver->Open(strError)) {
            strError = "paging zone " + m_zone.strName + " (" + m_zone.strAddress + "): " + strError;
            m_strError = strError;
            m_eState = State::Failed;
            // Without a receiver, WantsDevices stays false and the status leaves out the packet
            // counts, while the zone itself remains to show its error.
            m_pReceiver.reset();
            return false;
        }
        return true;
    }

    // The page ends first, while the receiver is still there to be unhooked from it. The end
    // callback is removed before Stop, so that no end reported from there can run OnStreamEnded
    // and offer devices to zones that are closing too.
    void Close(const char *szReason)
    {
        tmr_cancel(m_pTimer.get());
        EndPage(szReason);
        if (m_pReceiver) {
            m_pReceiver->OnEnd(nullptr);
            m_pReceiver->Stop();
        }
    }

    const CPagingZone &Zone() const { return m_zone; }
    State GetState() const { return m_eState; }
    bool Holds() const { return m_pTalk != nullptr; }  // claims devices
    const std::vector<CDevice *> &Devices() const { return m_devices; }
    // The devices its target names now.
    std::vector<CDevice *> Targets() const { return m_pTalk ? m_devices : Resolve(); }
    // True also for an interrupted zone, which is how it resumes while its stream goes on. False
    // after an early end, so that a stopped page does not claim again.
    bool WantsDevices() const
    {
        return m_pReceiver && m_pReceiver->Streaming() && !m_pTalk && m_eState != State::Ended;
    }

    // Another zone of higher priority takes the devices.
    void Interrupt()
    {
        // The watch timer is left running, so the zone goes on to try for its devices from
        // OnWatch.
        if (!m_pTalk) return;
        LogLine("paging: zone " + m_zone.strName + " interrupted by a page of higher priority");
        EndPage("interrupted");
        m_eState = State::Interrupted;
    }

    // Claims the devices when no zone of equal or higher priority holds them.
    void TryBegin()
    {
        if (!WantsDevices() || m_eState == State::Ended) return;
        // Resolved at every attempt, so a change in the registry counts from the next try.
        std::vector<CDevice *> devices = Resolve();
        if (devices.empty()) {
            m_strError = "its target " + m_zone.strTarget + " has no device";
            return Wait();
        }
        // A zone above this one that pages there, or waits to, goes first; one as high that holds them stays.
        for (const std::shared_ptr<CPagingZoneRun> &pOther : m_face.m_zones) {
            if (pOther.get() == this || !Overlap(devices, pOther->Targets())) continue;
            // With priority 0 here, a zone of 50 that merely waits goes first, and a zone of 0
            // that holds the devices keeps them. Another zone of 0 that only waits does not block:
            // the first to claim wins.
            const uint32_t nOther = pOther->Zone().nPriority;
            if ((pOther->WantsDevices() && nOther > m_zone.nPriority) ||
                (pOther->Holds() && nOther >= m_zone.nPriority))
                return Wait();
        }
        // Holders of equal or higher priority have made this function return above, so those left
        // are lower. They must let go before BeginTalk asks for the same devices.
        for (const std::shared_ptr<CPagingZoneRun> &pOther : m_face.m_zones)
            if (pOther.get() != this && pOther->Holds() && Overlap(devices, pOther->Devices())) pOther->Interrupt();
        COutcome refusal;
        std::shared_ptr<CTalkInput> pTalk = m_face.m_actions.BeginTalk(devices, refusal);
        if (!pTalk) {
            // Someone talks there through another face: an alarm page ends that talk, others wait for its end.
            if (m_zone.nPriority >= kPagingAlarmPriority && m_face.m_actions.EndTalks(devices))
                LogLine("paging: zone " + m_zone.strName + " (alarm) ends the talk on its devices");
            m_strError = refusal.strError;
            return Wait();
        }
        m_strError.clear();
        // Read before the state is overwritten below; OnTalkEvents uses it to choose where playing
        // starts.
        m_bResumed = m_eState == State::Interrupted;
        m_devices = std::move(devices);
        m_pTalk = pTalk;
        m_eState = State::Paging;
        ++m_nPages;
        CReLoop &loop = m_face.m_loop;
        std::weak_ptr<CPagingZoneRun> pWeak = weak_from_this();
        // Whatever thread calls this, it only posts; the zone is looked up and used on the loop. A
        // call that arrives after the zone is gone finds the weak pointer empty.
        pTalk->Attach([&loop, pWeak] {
            loop.Post([pWeak] {
                if (auto pSelf = pWeak.lock()) pSelf->OnTalkEvents();
            });
        });
        LogLine("paging: zone " + m_zone.strName + " pages " + m_zone.strTarget + " (" +
                std::to_string(m_devices.size()) + " devices)");
        Watch();
        m_face.ZoneChanged();
    }

    nlohmann::json ToJson() const
    {
        // Indexed by the value of State, so a new state needs its name at the same place here.
        static const char *const kStates[] = {"idle", "waiting", "paging", "interrupted", "ended", "failed"};
        nlohmann::json zone = {{"name", m_zone.strName},
                               {"address", m_zone.strAddress},
                               {"target", m_zone.strTarget},
                               {"priority", m_zone.nPriority},
                               {"codec", m_zone.format.strCodec},
                               {"state", kStates[static_cast<int>(m_eState)]},
                               {"pages", m_nPages}};
        if (m_pReceiver) {
            const CRtpReceiver::CStats &stats = m_pReceiver->Stats();
            const CJitterBuffer::CStats &buffer = m_pReceiver->Playout().BufferStats();
            zone["packets"] = {{"received", stats.nPackets},   {"wrong_type", stats.nWrongType},
                               {"too_large", stats.nTooLarge}, {"malformed", stats.nMalformed},
                               {"late", buffer.nLate},         {"lost", buffer.nLost},
                               {"overflow", buffer.nOverflow}, {"skipped", buffer.nSkipped}};
        }
        if (!m_strError.empty()) zone["error"] = m_strError;
        return zone;
    }

private:
    // An unknown device gives an empty list, as a target without devices does, so TryBegin has one
    // case to handle.
    std::vector<CDevice *> Resolve() const
    {
        if (m_zone.TargetIsGroup()) return m_face.m_registry.FindGroup(m_zone.TargetName());
        CDevice *pDevice = m_face.m_registry.FindDevice(m_zone.TargetName());
        return pDevice ? std::vector<CDevice *>{pDevice} : std::vector<CDevice *>{};
    }

    // Setting Waiting first makes this a new page: TryBegin takes it as resumed only when the
    // state is Interrupted.
    void OnStreamStarted()
    {
        m_eState = State::Waiting;
        TryBegin();
        m_face.ZoneChanged();
    }

    void OnStreamEnded(const char *szReason)
    {
        tmr_cancel(m_pTimer.get());
        // Noted before EndPage lets the talk go; afterwards it could not be told whether any
        // devices became free. Returning to Idle also lifts an early end, so the zone's next
        // stream may page again.
        const bool bHeld = m_pTalk != nullptr;
        EndPage(szReason);
        m_eState = State::Idle;
        m_face.ZoneChanged();
        if (bHeld) m_face.OfferDevices();
    }

    void Wait()
    {
        // An interrupted zone keeps its state while it waits, or TryBegin would no longer know
        // that the page is a resumed one.
        if (m_eState != State::Interrupted) m_eState = State::Waiting;
        Watch();
    }

    // While paging: its limits; while waiting: another try.
    void Watch() { tmr_start(m_pTimer.get(), kRetryMs, &CPagingZoneRun::OnTimer, this); }

    static void OnTimer(void *pArg)
    {
        CPagingZoneRun &zone = *static_cast<CPagingZoneRun *>(pArg);
        // Keeps the zone alive until OnWatch returns, even if the face lets go of it meanwhile.
        std::shared_ptr<CPagingZoneRun> pKeep = zone.shared_from_this();
        zone.OnWatch();
    }

    // The timer fires once per start, so each path that needs another look must call Watch again.
    // After EndBy none does, and the timer rests.
    void OnWatch()
    {
        if (m_pTalk) {
            // The limits are asked for only once the talk has started, not while its devices are
            // still reporting.
            if (m_pTalk->Started())
                if (const char *szReason = m_pTalk->LimitReached(CTalkInput::Clock::now())) return EndBy(szReason);
            m_face.ZoneChanged();  // the packet counts
            return Watch();
        }
        const State eWas = m_eState;
        TryBegin();
        if (WantsDevices()) Watch();
        // Reported only on a change, so a waiting zone does not rebuild the status at every retry.
        if (m_eState != eWas) m_face.ZoneChanged();
    }

    void OnTalkEvents()
    {
        // The post carries no event of its own, and the page may have ended before it ran.
        if (!m_pTalk) return;
        // EndBy lets go of m_pTalk inside the loop below; this copy keeps the talk alive until the
        // function returns.
        const std::shared_ptr<CTalkInput> pTalk = m_pTalk;
        for (const CTalkEvent &event : pTalk->TakeEvents()) {
            if (event.eKind == CTalkEvent::Ended) return EndBy(event.szReason ? event.szReason : "ended");
            if (event.eKind == CTalkEvent::Stopped) return EndBy("stopping");
            if (event.eKind == CTalkEvent::Failed)
                LogLine("paging: zone " + m_zone.strName + ": " + pTalk->Link().Device(event.nDevice).Name() +
                        " failed with " + std::to_string(event.nCode));
        }
        // Passes once per talk, when every device has reported, well or badly. If one of four
        // failed, the other three still play; the page ends only when none is live.
        if (pTalk->Started() || !pTalk->AllReported()) return;
        if (pTalk->Link().LiveDevices() == 0) return EndBy("no device could be reached");
        pTalk->Start();
        // A page plays from its first word; one taken up after an interruption, from now.
        m_pReceiver->SetTalk(pTalk, m_bResumed);
    }

    // The page ends before its stream does (a limit, a stop): the zone stays
    // out until the phone stops sending, so that a stopped page is not taken up again.
    void EndBy(const char *szReason)
    {
        // The state must be Ended before the devices are offered. Until then the stream still runs
        // without a talk, so this zone would count as waiting and could take its own devices back.
        EndPage(szReason);
        m_eState = State::Ended;
        m_face.ZoneChanged();
        m_face.OfferDevices();
    }

    // Does nothing without a page, so callers need not check. It leaves m_eState to them, since
    // the same end leads to Idle, Interrupted or Ended. szReason is added to a string and must not
    // be null.
    void EndPage(const char *szReason)
    {
        if (!m_pTalk) return;
        // The receiver is unhooked first, so no more audio goes to a talk that is ending.
        if (m_pReceiver) m_pReceiver->ClearSink();
        std::shared_ptr<CTalkInput> pTalk;
        // m_pTalk is empty before the talk is told to end, so the zone no longer holds anything if
        // something asks meanwhile. Detach comes before End so that the talk's own end is not
        // reported back as an event.
        pTalk.swap(m_pTalk);
        pTalk->Detach();
        pTalk->End(szReason);
        LogLine("paging: zone " + m_zone.strName + " ended (" + szReason + ", " + std::to_string(pTalk->Frames()) +
                " frames)");
        m_devices.clear();
    }

    CPagingFace &m_face;
    // Fixed for the life of the run: changed settings lead to a new object through CloseZones and
    // OpenZones.
    const CPagingZone m_zone;
    const uint32_t m_nJitterMs;
    std::unique_ptr<CRtpReceiver> m_pReceiver;
    std::unique_ptr<struct tmr> m_pTimer;
    std::shared_ptr<CTalkInput> m_pTalk;
    // Filled only while m_pTalk is set; a waiting zone resolves its target anew instead.
    std::vector<CDevice *> m_devices;
    State m_eState = State::Idle;
    std::string m_strError;
    uint64_t m_nPages = 0;
    bool m_bResumed = false;
};

CPagingFace::CPagingFace(CRunningConfig &running, CDeviceRegistry &registry, CActions &actions, CReLoop &loop) :
    m_running(running), m_registry(registry), m_actions(actions), m_loop(loop)
{}

CPagingFace::~CPagingFace()
{
    Stop();
}

// Runs fn on the loop and returns when it is done; false means it was not run. The captures by
// reference hold because this function waits without a time limit. It is for callers on other
// threads: the loop cannot wait for itself.
bool CPagingFace::RunOnLoop(const std::function<void()> &fn)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    if (!m_loop.Post([&fn, &done] {
            fn();
            done.set_value();
        }))
        return false;
    finished.wait();
    return true;
}

bool CPagingFace::Start(std::string &strError)
{
    const CPagingConfig paging = PagingOf(*m_running.Get());
    bool bOpened = false;
    if (!RunOnLoop([&] { bOpened = OpenZones(paging, strError); })) {
        strError = "paging: the event loop is not running";
        return false;
    }
    if (!bOpened) {
        // A failed open keeps its zones, the ones that did open included, so they are closed here.
        // m_bStarted is still false, and Stop would do nothing.
        RunOnLoop([this] { CloseZones("stopped"); });
        return false;
    }
    m_bStarted = true;
    m_actions.SetFaceStatus("paging", [this] { return Status(); });
    return true;
}

void CPagingFace::Reconfigure()
{
    if (!m_bStarted) return;
    const CPagingConfig paging = PagingOf(*m_running.Get());
    // The settings are captured by value, since the post may run after this function has returned.
    // The comparison waits for the loop because m_paging belongs to it.
    m_loop.Post([this, paging] {
        // The sizes are compared first, as this form of std::equal reads the second list without a
        // bound. Zones are compared by position, so swapping two of them in the file, or changing
        // one, reopens all.
        if (paging.nJitterMs == m_paging.nJitterMs && paging.zones.size() == m_paging.zones.size() &&
            std::equal(paging.zones.begin(), paging.zones.end(), m_paging.zones.begin(),
                       [](const CPagingZone &a, const CPagingZone &b) {
                           return a.strName == b.strName && a.strAddress == b.strAddress &&
                                  a.strInterface == b.strInterface && a.strTarget == b.strTarget &&
                                  a.nPriority == b.nPriority && a.format == b.format && a.nIdleMs == b.nIdleMs;
                       }))
            return;
        // The old zones go before the new ones open, as an unchanged zone binds the same group and
        // port again.
        CloseZones("reload");
        std::string strError;
        if (!OpenZones(paging, strError)) LogLine("vexan-gateway: " + strError);
        ZoneChanged();
    });
}

void CPagingFace::Stop()
{
    if (!m_bStarted) return;
    // Cleared first, so a second call, such as the destructor's after an explicit Stop, returns at
    // once.
    m_bStarted = false;
    m_actions.SetFaceStatus("paging", nullptr);
    RunOnLoop([this] { CloseZones("stopped"); });
}

// Every zone is kept, those that failed too, so that the status shows why.
bool CPagingFace::OpenZones(const CPagingConfig &paging, std::string &strError)
{
    // Recorded even when a zone fails to open, so a reload with the same settings changes nothing
    // and does not try that zone again.
    m_paging = paging;
    bool bAll = true;
    for (const CPagingZone &zone : paging.zones) {
        auto pZone = std::make_shared<CPagingZoneRun>(*this, zone, paging.nJitterMs);
        std::string strZoneError;
        // Open stands first in the condition, so every zone is tried; bAll only decides that the
        // first error is the one handed back.
        if (!pZone->Open(strZoneError) && bAll) {
            strError = strZoneError;
            bAll = false;
        }
        m_zones.push_back(std::move(pZone));
    }
    ZoneChanged();
    return bAll;
}

void CPagingFace::CloseZones(const char *szReason)
{
    for (const std::shared_ptr<CPagingZoneRun> &pZone : m_zones) pZone->Close(szReason);
    m_zones.clear();
    ZoneChanged();
}

void CPagingFace::OfferDevices()
{
    // A list of its own, sorted without touching the configured order of m_zones. Priorities 0,
    // 50, 0 are tried as 50, then the two zeros in their configured order. Each TryBegin checks
    // again, as an earlier one may just have claimed the devices.
    std::vector<std::shared_ptr<CPagingZoneRun>> waiting;
    for (const std::shared_ptr<CPagingZoneRun> &pZone : m_zones)
        if (pZone->WantsDevices()) waiting.push_back(pZone);
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const auto &a, const auto &b) { return a->Zone().nPriority > b->Zone().nPriority; });
    for (const std::shared_ptr<CPagingZoneRun> &pZone : waiting) pZone->TryBegin();
}

void CPagingFace::ZoneChanged()
{
    nlohmann::json zones = nlohmann::json::array();
    for (const std::shared_ptr<CPagingZoneRun> &pZone : m_zones) zones.push_back(pZone->ToJson());
    // The document is built before the lock is taken, so a reader in Status waits only for the
    // assignment.
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_status = {{"jitter_ms", m_paging.nJitterMs}, {"zones", zones}};
}

// Built on the loop, for the counts of now; the last one built when the loop does not answer in time.
nlohmann::json CPagingFace::Status()
{
    // Shared with the posted work, unlike the promise in RunOnLoop: after a timeout this function
    // returns while the work may still be queued, and a local promise would be gone when it ran.
    auto pDone = std::make_shared<std::promise<void>>();
    std::future<void> built = pDone->get_future();
    if (m_loop.Post([this, pDone] {
            ZoneChanged();
            pDone->set_value();
        }))
        built.wait_for(kStatusWait);
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_status;
}

}  // namespace vsagw
