#include "results.h"

#include "VexanSendAudio.h"

namespace vsatool {

namespace {

struct CResultText {
    int32_t nCode;
    const char *szName;
    const char *szMessage;
};

const CResultText kResults[] = {
    {SA_OK, "SA_OK", "sent"},
    {SA_ERR_INVALID_ARG, "SA_ERR_INVALID_ARG", "the library refused a setting or an argument"},
    {SA_ERR_CREATE_FAILED, "SA_ERR_CREATE_FAILED", "no send-audio instance could be created"},
    {SA_ERR_HANDLE_IN_USE, "SA_ERR_HANDLE_IN_USE", "the instance handle is already in use"},
    {SA_ERR_NOT_CREATED, "SA_ERR_NOT_CREATED", "the send-audio instance does not exist"},
    {SA_ERR_ALREADY_CONNECTED, "SA_ERR_ALREADY_CONNECTED", "the instance was already connected"},
    {SA_ERR_CONNECT_FAILED, "SA_ERR_CONNECT_FAILED", "the device could not be reached or refused the login"},
    {SA_ERR_SEND_FAILED, "SA_ERR_SEND_FAILED", "the device closed the connection or stopped taking audio"},
    {SA_ERR_CODEC_MODE, "SA_ERR_CODEC_MODE", "the encoder refused its mode"},
    {SA_ERR_CODEC_LENGTH, "SA_ERR_CODEC_LENGTH", "the encoder refused the sample count"},
    {SA_ERR_CODEC_STATE, "SA_ERR_CODEC_STATE", "the encoder was given no state record"},
    {SA_ERR_CODEC_BUFFER, "SA_ERR_CODEC_BUFFER", "the encoder was given no buffer"},
    {SA_ERR_MEDIA_FILE, "SA_ERR_MEDIA_FILE", "the WAV file could not be read"},
    {kResultWorkerLost, "GW_ERR_WORKER_LOST",
     "the gateway's worker process for this device ended (killed or crashed); it is started again for the next work"},
};

struct CReasonText {
    FailReason eReason;
    const char *szName;
};

const CReasonText kReasons[] = {
    {FailReason::CannotResolve, "cannot-resolve"},
    {FailReason::Refused, "refused"},
    {FailReason::NoAnswer, "no-answer"},
    {FailReason::LoginRefused, "login-refused"},
    {FailReason::Closed, "closed"},
    {FailReason::StoppedReading, "stopped-reading"},
};

const CResultText *FindResult(int32_t nCode)
{
    for (const CResultText &result : kResults)
        if (result.nCode == nCode) return &result;
    return nullptr;
}

}  // namespace

const char *ResultName(int32_t nCode)
{
    const CResultText *pResult = FindResult(nCode);
    return pResult ? pResult->szName : "SA_ERR_UNKNOWN";
}

const char *ResultMessage(int32_t nCode)
{
    const CResultText *pResult = FindResult(nCode);
    return pResult ? pResult->szMessage : "the library returned an unknown result";
}

const char *ReasonName(FailReason eReason)
{
    for (const CReasonText &reason : kReasons)
        if (reason.eReason == eReason) return reason.szName;
    return nullptr;
}

}  // namespace vsatool
