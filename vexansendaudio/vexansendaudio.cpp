// The exported send-audio interface: handle validation, the table of 16
// instance slots, and delegation to the instances.
#include <new>
#include <string>

#include "VexanSendAudio.h"
#include "vexansendaudio/sendaudio.h"
#include "vexansendaudio_version.h"

using namespace vsa;  // the exports are the face of the library's own units

namespace {

// Slot h - 1 serves handle h. Only initialised instances are stored. The host
// serialises the calls that change the table (see the public header).
CSendAudio *InstanceTable[SA_MAX_INSTANCES] = {};

bool HandleToIndex(int32_t nHandle, int &nIndex)
{
    // Tested before the subtraction: handle - 1 overflows for the lowest handle value.
    if (nHandle < 1 || nHandle > SA_MAX_INSTANCES) {
        nIndex = -1;
        return false;
    }
    nIndex = nHandle - 1;
    return true;
}

// The initialised instance behind a valid handle, or null.
CSendAudio *LookUpInstance(int nIndex)
{
    CSendAudio *pInstance = InstanceTable[nIndex];
    return (pInstance != nullptr && pInstance->IsInit()) ? pInstance : nullptr;
}

// Instances report "not initialised" as -106; the host sees -105.
int32_t ToInterfaceResult(int32_t nResult)
{
    return nResult == SA_ERR_NOT_INITIALISED ? SA_ERR_NOT_CREATED : nResult;
}

std::string TextOrEmpty(const char *szText)
{
    return szText != nullptr ? std::string(szText) : std::string();
}

// Allocates and initialises an instance in the slot; false leaves the slot empty.
bool CreateInSlot(int nIndex)
{
    CSendAudio *pInstance = new (std::nothrow) CSendAudio();
    if (pInstance == nullptr) {
        return false;
    }
    InstanceTable[nIndex] = pInstance;
    if (pInstance->Init()) {
        return true;
    }
    delete pInstance;
    InstanceTable[nIndex] = nullptr;
    return false;
}

void DestroySlot(int nIndex)
{
    delete InstanceTable[nIndex];
    InstanceTable[nIndex] = nullptr;
}

// Runs one instance operation behind handle validation and lookup. Nothing may
// throw into the host: an allocation failure inside becomes nFailure.
template <typename TOperation>
int32_t WithInstance(int32_t nHandle, int32_t nFailure, TOperation operation)
{
    int nIndex = 0;
    if (!HandleToIndex(nHandle, nIndex)) {
        return SA_ERR_INVALID_ARG;
    }
    CSendAudio *pInstance = LookUpInstance(nIndex);
    if (pInstance == nullptr) {
        return SA_ERR_NOT_CREATED;
    }
    try {
        return ToInterfaceResult(operation(*pInstance));
    } catch (...) {
        return nFailure;
    }
}

}  // namespace

extern "C" {

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_GetVersion(VEXAN_SENDAUDIO_VERSION *pVersion)
{
    if (pVersion == nullptr) {
        return SA_ERR_VERSION_NULL;
    }
    pVersion->nMajor = VSA_VERSION_MAJOR;
    pVersion->nMinor = VSA_VERSION_MINOR;
    pVersion->nRevision = VSA_VERSION_PATCH;
    pVersion->nBuild = VSA_VERSION_TWEAK;
    return SA_OK;
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_Create(int32_t *pnHandle)
{
    // Without somewhere to write the handle, an instance would be lost in the table.
    if (pnHandle == nullptr) {
        return SA_ERR_INVALID_ARG;
    }
    for (int nIndex = 0; nIndex < SA_MAX_INSTANCES; ++nIndex) {
        if (InstanceTable[nIndex] == nullptr && CreateInSlot(nIndex)) {
            *pnHandle = nIndex + 1;
            return SA_OK;
        }
    }
    return SA_ERR_CREATE_FAILED;
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_CreateEx(int32_t nHandle)
{
    int nIndex = 0;
    if (!HandleToIndex(nHandle, nIndex)) {
        return SA_ERR_INVALID_ARG;
    }
    if (InstanceTable[nIndex] != nullptr) {
        return SA_ERR_HANDLE_IN_USE;
    }
    return CreateInSlot(nIndex) ? SA_OK : SA_ERR_CREATE_FAILED;
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_Destroy(int32_t nHandle)
{
    int nIndex = 0;
    if (!HandleToIndex(nHandle, nIndex)) {
        return SA_ERR_INVALID_ARG;
    }
    if (InstanceTable[nIndex] != nullptr) {
        InstanceTable[nIndex]->Release();
        DestroySlot(nIndex);
    }
    return SA_OK;
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_IsCreate(int32_t nHandle)
{
    int nIndex = 0;
    if (!HandleToIndex(nHandle, nIndex)) {
        return SA_ERR_INVALID_ARG;
    }
    if (InstanceTable[nIndex] == nullptr) {
        return SA_ERR_NOT_CREATED;
    }
    if (InstanceTable[nIndex]->IsInit()) {
        return SA_OK;
    }
    DestroySlot(nIndex);
    return SA_ERR_NOT_CREATED;
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SetConnectionInfo(int32_t nHandle, const char *szIPAddr, uint32_t nPort,
                                                              const char *szID, const char *szPassword,
                                                              uint32_t nTimeOut)
{
    return WithInstance(nHandle, SA_ERR_INVALID_ARG, [&](CSendAudio &instance) {
        // Each step stays applied when a later one is refused.
        if (!instance.SetAddress(TextOrEmpty(szIPAddr), nPort) ||
            !instance.SetUser(TextOrEmpty(szID), TextOrEmpty(szPassword)) || !instance.SetTimeOut(nTimeOut)) {
            return SA_ERR_INVALID_ARG;
        }
        return SA_OK;
    });
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_ConnectServer(int32_t nHandle)
{
    return WithInstance(nHandle, SA_ERR_CONNECT_FAILED, [](CSendAudio &instance) { return instance.ConnectServer(); });
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_DisconnectServer(int32_t nHandle)
{
    return WithInstance(nHandle, SA_OK, [](CSendAudio &instance) { return instance.DisconnectServer(); });
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SendStreamBuffer(int32_t nHandle, int32_t nCount, const void *pData)
{
    return WithInstance(nHandle, SA_ERR_SEND_FAILED, [&](CSendAudio &instance) {
        return instance.SendStreamBuffer(nCount, static_cast<const uint8_t *>(pData));
    });
}

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SendMediaFile(int32_t nHandle, const char *szFile)
{
    return WithInstance(nHandle, SA_ERR_MEDIA_FILE,
                        [&](CSendAudio &instance) { return instance.SendMediaFile(TextOrEmpty(szFile)); });
}

}  // extern "C"
