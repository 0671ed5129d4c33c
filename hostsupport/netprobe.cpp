#include "netprobe.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vsatool {

namespace {

// One address: 0 when connected, else the errno (ETIMEDOUT when the time ran out).
int ConnectOne(const addrinfo &ai, Clock::time_point deadline, const std::function<bool()> &bCancel)
{
    const int fd = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (fd < 0) return errno;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int nErr = connect(fd, ai.ai_addr, ai.ai_addrlen) == 0 ? 0 : errno;
    if (nErr == EINPROGRESS) {
        // Stands unless poll brings an outcome, so a spent deadline and a cancel both come back as
        // ETIMEDOUT.
        nErr = ETIMEDOUT;
        // Bounded by the deadline; slices so that an interrupting signal is not lost for long.
        for (int nRound = 0; nRound < 100000; ++nRound) {
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (nLeft <= 0 || (bCancel && bCancel())) break;
            pollfd p{fd, POLLOUT, 0};
            const int n = poll(&p, 1, static_cast<int>(nLeft < 100 ? nLeft : 100));
            if (n < 0 && errno != EINTR) {
                nErr = errno;
                break;
            }
            if (n > 0) {
                socklen_t nLen = sizeof nErr;
                // Writable means the connect has finished, not that it worked: SO_ERROR holds its
                // outcome, 0 for success.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) != 0) nErr = errno;
                break;
            }
        }
    }
    close(fd);
    return nErr;
}

}  // namespace

ReachResult ProbeTcp(const std::string &strHost, uint16_t nPort, int nTimeoutMs, const std::function<bool()> &bCancel)
{
    ReachResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *pList = nullptr;
    const int nGai = getaddrinfo(strHost.c_str(), std::to_string(nPort).c_str(), &hints, &pList);
    if (nGai != 0) {
        result.reach = Reach::Unresolved;
        // For EAI_SYSTEM the cause is in errno, so it must be read before another call can change
        // it.
        result.strReason = nGai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(nGai);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The result when no attempt starts: a time-out of 0 gives NoAnswer.
    int nLastErr = ETIMEDOUT;
    for (const addrinfo *p = pList; p != nullptr && Clock::now() < deadline; p = p->ai_next) {
        nLastErr = ConnectOne(*p, deadline, bCancel);
        if (nLastErr == 0) break;
    }
    freeaddrinfo(pList);
    result.reach = nLastErr == 0              ? Reach::Connected
                   : nLastErr == ECONNREFUSED ? Reach::Refused
                   : nLastErr == ETIMEDOUT    ? Reach::NoAnswer
                                              : Reach::OtherFailure;
    result.strReason = std::strerror(nLastErr);
    return result;
}

FailReason ReasonOfReach(Reach eReach)
{
    switch (eReach) {
    case Reach::Unresolved:
        return FailReason::CannotResolve;
    case Reach::Refused:
    case Reach::OtherFailure:
        return FailReason::Refused;
    case Reach::NoAnswer:
        return FailReason::NoAnswer;
    case Reach::Connected:
        break;
    }
    return FailReason::None;
}

bool WaitedOut(Clock::duration took, int nTimeoutMs)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count() * 10 >=
           static_cast<long long>(nTimeoutMs) * 9;
}

ConnectDiagnosis DiagnoseConnect(const std::string &strHost, uint16_t nPort, int nTimeoutMs, Clock::duration took,
                                 const std::function<bool()> &bCancel)
{
    ConnectDiagnosis diagnosis;
    diagnosis.probe = ProbeTcp(strHost, nPort, nTimeoutMs, bCancel);
    diagnosis.eReason = ReasonOfReach(diagnosis.probe.reach);
    if (diagnosis.eReason == FailReason::None)
        diagnosis.eReason = WaitedOut(took, nTimeoutMs) ? FailReason::NoAnswer : FailReason::LoginRefused;
    return diagnosis;
}

}  // namespace vsatool
