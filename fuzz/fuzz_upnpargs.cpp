// The UPnP face's handling of what a control point sends, apart from GUPnP's
// own SOAP parser: any bytes as DIDL-Lite metadata, as the URI to play with
// the asking client's address, and as action arguments and client prefixes.
// Each answers a code the standard has; a URI allowed for the client's host
// yields a prefix the URI itself lies under; LastChange's escaping leaves no
// markup of the input in the event.
#include <string>
#include <vector>

#include "fetch.h"
#include "fuzz/fuzzinput.h"
#include "upnpargs.h"

namespace {

using namespace vsagw;

// The input cut into its parts at NUL bytes: metadata, URI, client, argument.
std::vector<std::string> Parts(const uint8_t *pData, size_t nSize)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < nSize; ++i) {
        if (pData[i] == 0 && parts.size() < 4) {
            parts.emplace_back();
            continue;
        }
        parts.back() += static_cast<char>(pData[i]);
    }
    parts.resize(4);
    return parts;
}

void CheckUri(const std::string &strUri, const std::string &strClient)
{
    static const std::vector<std::string> kFetchAllow = {"https://tts.example/api/"};
    std::string strPrefix, strReason;
    const unsigned nCode = PlayableUri(strUri, strClient, kFetchAllow, strPrefix, strReason);
    FUZZ_CHECK(nCode == kUpnpOk || nCode == kUpnpResourceNotFound);
    if (nCode != kUpnpOk) {
        FUZZ_CHECK(!strReason.empty() && strPrefix.empty());
        return;
    }
    if (strPrefix.empty()) return;  // under fetch_allow
    const size_t nFirst = strUri.find_first_not_of(" \t\r\n");
    const std::string strTrimmed = strUri.substr(nFirst, strUri.find_last_not_of(" \t\r\n") - nFirst + 1);
    CUrl url;
    std::string strError;
    FUZZ_CHECK(ParseUrl(strTrimmed, url, strError));
    FUZZ_CHECK(UrlAllowed(url, {strPrefix}));
}

void CheckArguments(const std::string &strArgument)
{
    const unsigned nInstance = ParseInstanceId(strArgument.c_str());
    FUZZ_CHECK(nInstance == kUpnpOk || nInstance == kUpnpInvalidArgs || nInstance == kUpnpInvalidInstance);
    unsigned nVolume = 1000;
    const unsigned nCode = ParseVolume(strArgument.c_str(), nVolume);
    FUZZ_CHECK(nCode == kUpnpOk ? nVolume <= 100 : (nCode == kUpnpInvalidArgs || nCode == kUpnpOutOfRange));
    bool bValue = false;
    const unsigned nBoolean = ParseBoolean(strArgument.c_str(), bValue);
    FUZZ_CHECK(nBoolean == kUpnpOk || nBoolean == kUpnpInvalidArgs);
    CClientPrefix prefix;
    if (ParseClientPrefix(strArgument, prefix)) FUZZ_CHECK(prefix.nBits <= (prefix.bV6 ? 128u : 32u));
    const std::string strEvent = LastChangeXml("AVT", {{"AVTransportURIMetaData", strArgument}});
    FUZZ_CHECK(strEvent.find('<', 1) == strEvent.find("<InstanceID"));
    const size_t nVariable = strEvent.find("<AVTransportURIMetaData");
    FUZZ_CHECK(strEvent.find('<', strEvent.find("<InstanceID") + 1) == nVariable);
    FUZZ_CHECK(strEvent.find('<', nVariable + 1) == strEvent.find("</InstanceID>"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    const std::vector<std::string> parts = Parts(pData, nSize);
    std::string strTitle;
    if (!ParseMetadata(parts[0], strTitle)) FUZZ_CHECK(strTitle.empty());
    CheckUri(parts[1], parts[2]);
    CheckArguments(parts[3]);
    return 0;
}
