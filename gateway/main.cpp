// vexan-gateway: plays audio on the configured devices over HTTP, queues and
// groups the plays, and carries live talk from WebSockets to the speakers.
#include <sys/resource.h>

#include <functional>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actions.h"
#include "api.h"
#include "config.h"
#include "httpconfig.h"
#include "instancepool.h"
#include "jobs.h"
#include "log.h"
#include "mqttface.h"
#include "pagingface.h"
#include "registry.h"
#include "reload.h"
#include "reloop.h"
#include "server.h"
#include "sipface.h"
#include "cli.h"
#include "service.h"
#include "terminal.h"
#include "upnpconfig.h"
#include "upnpface.h"

namespace {

using namespace vsagw;

#ifndef VSA_VERSION
#define VSA_VERSION "0"
#endif

// Exit statuses, as documented in --help.
enum GatewayExit {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitConfig = 3,
    kExitListen = 4,
};

constexpr unsigned kIoThreads = 4;
// Descriptors beside the workers' channels and the HTTP connections:
// listeners, the log, clips and chimes being read, decodes, speech, fetches, MQTT.
constexpr rlim_t kDescriptorMargin = 256;
// Time for answers to jobs that the stop ended to leave before the sockets close.
constexpr std::chrono::milliseconds kFarewell(200);

const char *const kDescription =
    "vexan-gateway: plays audio on network camera speakers over HTTP and WebSocket.\n"
    "SIGHUP reads the configuration again; a bad file is refused and the running one stays.\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM; 2 usage; 3 bad configuration;\n"
    "4 cannot listen; 1 anything else.";

// Waits for SIGINT or SIGTERM.
class CStopSignal {
public:
    void Raise()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRaised = true;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bRaised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bRaised = false;
};

struct CPoolStop {
    CInstancePool &pool;
    ~CPoolStop() { pool.Destroy(); }
};

int Fail(int nStatus, const std::string &strReason)
{
    std::fprintf(stderr, "vexan-gateway: %s\n", strReason.c_str());
    return nStatus;
}

// What the gateway may hold open at once: its end of each worker's control
// channel and of each instance's, every HTTP connection it may serve, and the margin.
rlim_t DescriptorsNeeded(const CGatewayConfig &config)
{
    const rlim_t nInstances = static_cast<rlim_t>(config.PlayingAtOnce());
    const rlim_t nWorkers = (nInstances + kWorkerMaxSlots - 1) / kWorkerMaxSlots;
    const CHttpConfig &http = HttpOf(config);
    return nWorkers + nInstances + http.nMaxConnections + http.nReservedConnections + kDescriptorMargin;
}

// Says what it needs and raises the soft limit of open files to it; false
// (with the reason) when the hard limit is lower.
bool EnsureDescriptors(const CGatewayConfig &config, std::string &strError)
{
    const rlim_t nNeeded = DescriptorsNeeded(config);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        strError = std::string("cannot read the limit of open files: ") + std::strerror(errno);
        return false;
    }
    const std::string strNeed = std::to_string(config.devices.size()) + " devices, " +
                                std::to_string(config.PlayingAtOnce()) + " playing at once: up to " +
                                std::to_string(nNeeded) + " open files (RLIMIT_NOFILE)";
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= nNeeded) {
        LogLine("vexan-gateway: " + strNeed + "; the limit is " + std::to_string(limit.rlim_cur));
        return true;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        LogLine("vexan-gateway: " + strNeed + "; the limit is unlimited");
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < nNeeded) {
        strError = strNeed + ", but the hard limit is " + std::to_string(limit.rlim_max) +
                   ": raise it (LimitNOFILE= in the unit, ulimit -Hn) or lower max_playing";
        return false;
    }
    const rlim_t nWas = limit.rlim_cur;
    limit.rlim_cur = nNeeded;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        strError =
            strNeed + ", the limit is " + std::to_string(nWas) + " and cannot be raised: " + std::strerror(errno);
        return false;
    }
    LogLine("vexan-gateway: " + strNeed + "; the limit raised from " + std::to_string(nWas));
    return true;
}

// A reload told to the service manager, as Type=notify asks, and its outcome as an answer.
CHttpAnswer ReloadAnswer(CReloader &reloader, const std::function<void()> &reloaded)
{
    ServiceReloading();
    CHttpAnswer answer;
    try {
        const CReloadResult result = reloader.Reload();
        answer = JsonAnswer(result.nStatus, result.ToJson());
        if (result.nStatus == 200 && reloaded) reloaded();
    } catch (const std::exception &error) {
        LogLine(std::string("vexan-gateway: reload failed: ") + error.what());
        answer = ErrorAnswer(500, "the reload failed: " + std::string(error.what()));
    }
    ServiceReady();
    return answer;
}

// Armed again first: a SIGHUP that comes during a reload starts another after it.
void AwaitHangup(boost::asio::signal_set &hangups, CReloader &reloader, const std::function<void()> &reloaded)
{
    hangups.async_wait([&hangups, &reloader, &reloaded](const boost::system::error_code &ec, int) {
        if (ec) return;
        AwaitHangup(hangups, reloader, reloaded);
        ReloadAnswer(reloader, reloaded);
    });
}

// The sessions catch their own faults; anything that still escapes a handler
// costs that handler alone, never the process.
void RunIo(boost::asio::io_context &ioc)
{
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception &error) {
            LogLine(std::string("vexan-gateway: a request failed: ") + error.what());
        }
    }
}

int Serve(const std::string &strConfigPath, const CGatewayConfig &config)
{
    CInstancePool pool;
    CJobStore jobs;
    CRunningConfig running(config);
    CDeviceRegistry registry(config.devices, pool, WorkerSettingsOf(config), config.groups);
    // Ended before the registry goes, on every way out: the pool's thread calls into it.
    CPoolStop poolStop{pool};
    pool.SetLostListener([&registry] { registry.WakeAll(); });
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    CReloader reloader(strConfigPath, running, registry, config.PlayingAtOnce());
    std::function<void()> reloaded;  // the faces that keep their own view of the devices
    api.SetReload([&reloader, &reloaded] { return ReloadAnswer(reloader, reloaded); });
    std::string strError;
    if (!actions.LoadChimes(strError)) return Fail(kExitConfig, strError);
    std::unique_ptr<CMqttFace> pMqtt;
    if (MqttOf(config).bEnabled) {
        pMqtt = std::make_unique<CMqttFace>(config, registry, actions, VSA_VERSION);
        pMqtt->Attach();  // before the devices start
    }
    std::unique_ptr<CUpnpFace> pUpnp;
    if (UpnpOf(config).Enabled()) pUpnp = std::make_unique<CUpnpFace>(running, registry, actions, VSA_VERSION);
    // Paging's zones and the SIP face on libre's one loop, when the file has
    // either; stopped before the devices.
    CReLoop reLoop;
    if ((PagingOf(config).bEnabled || SipOf(config).bEnabled) && !reLoop.Start(strError))
        return Fail(kExitFailure, strError);
    std::unique_ptr<CPagingFace> pPaging;
    if (PagingOf(config).bEnabled) pPaging = std::make_unique<CPagingFace>(running, registry, actions, reLoop);
    reloaded = [&pMqtt, &pUpnp, &pPaging] {
        if (pMqtt) pMqtt->Reconfigure();
        if (pUpnp) pUpnp->Reconfigure();
        if (pPaging) pPaging->Reconfigure();
    };
    boost::asio::io_context ioc;
    CServer server(ioc, running, api);
    if (!server.LoadTls(strError)) return Fail(kExitConfig, strError);
    if (!server.Listen(strError)) return Fail(kExitListen, strError);
    if (!EnsureDescriptors(config, strError)) return Fail(kExitFailure, strError);
    if (!pool.Create(config.PlayingAtOnce(), config.nTimeoutMs, strError)) return Fail(kExitFailure, strError);
    if (!actions.StartSpeech(strError)) LogLine("vexan-gateway: say is not available: " + strError);
    for (const std::string &strUrl : server.Urls()) std::printf("listening on %s\n", strUrl.c_str());
    std::fflush(stdout);
    if (!HttpOf(config).TokensRequired())
        for (const std::string &strUrl : server.Urls())
            LogLine("vexan-gateway: no token_file: the API is open to anyone who can reach " + strUrl);

    CStopSignal stop;
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &ec, int) {
        if (!ec) stop.Raise();
    });
    if (pMqtt && !pMqtt->Start(strError)) return Fail(kExitFailure, strError);
    if (pUpnp && !pUpnp->Start(strError)) return Fail(kExitListen, strError);
    if (pPaging && !pPaging->Start(strError)) return Fail(kExitListen, strError);
    // After the listeners: a page may come as soon as it listens.
    std::unique_ptr<CSipFace> pSip;
    if (SipOf(config).bEnabled) {
        pSip = std::make_unique<CSipFace>(config, registry, actions, reLoop, VSA_VERSION);
        if (!pSip->Start(strError)) return Fail(kExitListen, strError);
    }
    boost::asio::signal_set hangups(ioc, SIGHUP);
    AwaitHangup(hangups, reloader, reloaded);
    registry.StartAll();
    server.Start();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kIoThreads; ++i) threads.emplace_back([&ioc] { RunIo(ioc); });
    ServiceReady();

    stop.Wait();
    ServiceStopping();
    LogLine("vexan-gateway: stopping");
    api.SetShuttingDown();
    if (pMqtt) pMqtt->Stop();      // offline, while the devices finish
    if (pUpnp) pUpnp->Stop();      // byebye, likewise
    if (pPaging) pPaging->Stop();  // the pages end; their devices finish what they hold
    if (pSip) pSip->Stop();        // BYE to the pages, REGISTER with Expires: 0 for the accounts
    actions.StopWork();  // decodes in progress give up at their next block; their 503s leave during the farewell
    server.Stop();
    server.AnswerArrivingBodies();
    registry.StopAll();  // each device ends its frame in hand and disconnects
    std::this_thread::sleep_for(kFarewell);
    ioc.stop();
    for (std::thread &thread : threads) thread.join();
    pool.Destroy();  // nothing else calls the workers any more
    reLoop.Stop();
    LogLine("vexan-gateway: stopped");
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app(kDescription, "vexan-gateway");
    std::string strConfig;
    app.add_option("-c,--config", strConfig, "the TOML configuration file")->required();
    if (const int rc = vsatool::ParseServiceCommandLine(app, VSA_VERSION, argc, argv); rc >= 0) return rc;
    CGatewayConfig config;
    std::string strError;
    if (!LoadConfig(strConfig, config, strError)) return Fail(kExitConfig, strError);
    if (!ListenAllowed(config, strError)) return Fail(kExitListen, strError);
    vsatool::IgnoreBrokenPipe();
    try {
        return Serve(strConfig, config);
    } catch (const std::exception &error) {
        return Fail(kExitFailure, error.what());
    }
}
