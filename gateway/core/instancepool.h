// The library's instances: created once at start, lent to one device at a
// time, destroyed at exit. Also the one lock that keeps the library's rules:
// a connect never runs beside another network call of any instance.
#ifndef GATEWAY_INSTANCEPOOL_H
#define GATEWAY_INSTANCEPOOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"

namespace vsagw {

// Sends and disconnects share the gate; a connect takes it alone. A waiting
// connect holds new sharers back, so a busy gateway cannot starve it.
class CLibraryGate {
public:
    void LockShared();
    void UnlockShared();
    void LockAlone();
    void UnlockAlone();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nSharers = 0;
    int m_nAloneWaiting = 0;
    bool m_bAlone = false;
};

class CInstancePool {
public:
    CInstancePool() = default;
    ~CInstancePool();
    CInstancePool(const CInstancePool &) = delete;
    CInstancePool &operator=(const CInstancePool &) = delete;

    // Creates nCount instances (at most the library's 16) before any other call.
    bool Create(int nCount, std::string &strError);
    // Destroys them all; every instance must have been given back.
    void Destroy();

    // Waits in arrival order for a free instance; 0 when bCancel() turned true.
    // onWait() runs once, outside the pool's lock, if the caller must wait.
    // Wake() makes waiters look at bCancel again.
    int32_t Acquire(const std::function<bool()> &bCancel, const std::function<void()> &onWait);
    void Release(int32_t nHandle);
    void Wake();

    // Sets the device's connection information and connects.
    int32_t Connect(int32_t nHandle, const CDeviceConfig &device, uint32_t nTimeoutMs);
    int32_t Send(int32_t nHandle, const uint8_t *pData, size_t nBytes);
    void Disconnect(int32_t nHandle);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int32_t> m_free;
    std::vector<int32_t> m_all;
    std::deque<uint64_t> m_tickets;  // waiters, first come first served
    uint64_t m_nNextTicket = 0;
    CLibraryGate m_gate;
};

}  // namespace vsagw

#endif  // GATEWAY_INSTANCEPOOL_H
