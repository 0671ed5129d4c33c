#include "instancepool.h"

#include <algorithm>
#include <chrono>

#include "VexanSendAudio.h"

namespace vsagw {

void CLibraryGate::LockShared()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_bAlone && m_nAloneWaiting == 0; });
    ++m_nSharers;
}

void CLibraryGate::UnlockShared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_nSharers == 0) m_cv.notify_all();
}

void CLibraryGate::LockAlone()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nAloneWaiting;
    m_cv.wait(lock, [this] { return !m_bAlone && m_nSharers == 0; });
    --m_nAloneWaiting;
    m_bAlone = true;
}

void CLibraryGate::UnlockAlone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAlone = false;
    m_cv.notify_all();
}

CInstancePool::~CInstancePool()
{
    Destroy();
}

bool CInstancePool::Create(int nCount, std::string &strError)
{
    nCount = std::min(nCount, SA_MAX_INSTANCES);
    for (int i = 0; i < nCount; ++i) {
        int32_t nHandle = 0;
        const int32_t rc = VexanSendAudio_Create(&nHandle);
        if (rc != SA_OK) {
            strError = "cannot create send-audio instance " + std::to_string(i + 1) +
                       " (VexanSendAudio_Create: " + std::to_string(rc) + ")";
            return false;
        }
        m_all.push_back(nHandle);
    }
    // Lowest handles first, so that a quiet gateway reuses the same few.
    m_free.assign(m_all.rbegin(), m_all.rend());
    return true;
}

void CInstancePool::Destroy()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const int32_t nHandle : m_all) VexanSendAudio_Destroy(nHandle);
    m_all.clear();
    m_free.clear();
}

int32_t CInstancePool::Acquire(const std::function<bool()> &bCancel, const std::function<void()> &onWait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t nTicket = m_nNextTicket++;
    m_tickets.push_back(nTicket);
    bool bWaitTold = false;
    for (;;) {
        if (bCancel()) {
            m_tickets.erase(std::find(m_tickets.begin(), m_tickets.end(), nTicket));
            m_cv.notify_all();
            return 0;
        }
        if (!m_free.empty() && m_tickets.front() == nTicket) break;
        if (!bWaitTold) {
            // Told here, under the same look at the pool that found no instance:
            // a check before the call could see one that another device then takes.
            bWaitTold = true;
            lock.unlock();
            onWait();
            lock.lock();
            continue;
        }
        m_cv.wait_for(lock, std::chrono::milliseconds(250));
    }
    m_tickets.pop_front();
    const int32_t nHandle = m_free.back();
    m_free.pop_back();
    m_cv.notify_all();
    return nHandle;
}

void CInstancePool::Release(int32_t nHandle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(nHandle);
    m_cv.notify_all();
}

void CInstancePool::Wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

int32_t CInstancePool::Connect(int32_t nHandle, const CDeviceConfig &device, uint32_t nTimeoutMs)
{
    const int32_t rc = VexanSendAudio_SetConnectionInfo(nHandle, device.strHost.c_str(), device.nPort,
                                                        device.strUser.c_str(), device.strPassword.c_str(), nTimeoutMs);
    if (rc != SA_OK) return rc;
    m_gate.LockAlone();
    const int32_t rcConnect = VexanSendAudio_ConnectServer(nHandle);
    m_gate.UnlockAlone();
    return rcConnect;
}

int32_t CInstancePool::Send(int32_t nHandle, const uint8_t *pData, size_t nBytes)
{
    m_gate.LockShared();
    const int32_t rc = VexanSendAudio_SendStreamBuffer(nHandle, static_cast<int32_t>(nBytes), pData);
    m_gate.UnlockShared();
    return rc;
}

void CInstancePool::Disconnect(int32_t nHandle)
{
    m_gate.LockShared();
    VexanSendAudio_DisconnectServer(nHandle);
    m_gate.UnlockShared();
}

}  // namespace vsagw
