/*
 * Builds the address a phone opens to reach the page, and draws a text such as that address as a
 * QR code in SVG. The host is stripped of its scheme, checked for length and characters, and
 * joined again with the scheme that applies; a token goes behind it percent-encoded. Drawing is a
 * separate step that shares no state with the first. Both leave their result untouched when they
 * return false.
 */
#include "pair.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vsagw {

namespace {

constexpr size_t kMaxHost = 255;
constexpr int kQuietModules = 4;

// Letting no '/', '@', '?', '#' or '%' through keeps a host from adding a path, a user name or a
// fragment of its own to the address.
bool HostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}

bool Unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string PercentEncode(const std::string &strText)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string strOut;
    for (const char c : strText) {
        if (Unreserved(c)) {
            strOut += c;
            continue;
        }
        // Unsigned first, since a negative char would index before the table. '+' is 43: 43 >> 4
        // is 2 and 43 & 15 is 11, giving %2B.
        const auto nByte = static_cast<unsigned char>(c);
        strOut += '%';
        strOut += kHex[nByte >> 4];
        strOut += kHex[nByte & 15];
    }
    return strOut;
}

struct CQrFree {
    void operator()(QRcode *pCode) const { QRcode_free(pCode); }
};

}  // namespace

std::string PairingHostName(const std::string &strHost)
{
    for (const char *szScheme : {"http://", "https://"}) {
        const size_t nLength = std::strlen(szScheme);
        if (strHost.compare(0, nLength, szScheme) == 0) return strHost.substr(nLength);
    }
    return strHost;
}

bool PairingUrl(bool bTls, const std::string &strGiven, const std::string &strToken, std::string &strUrl)
{
    const std::string strHost = PairingHostName(strGiven);
    // A changed string means a scheme was cut off, and that scheme overrides bTls.
    if (strHost != strGiven) bTls = strGiven.compare(0, 8, "https://") == 0;
    if (strHost.empty() || strHost.size() > kMaxHost) return false;
    for (const char c : strHost)
        if (!HostChar(c)) return false;
    strUrl = std::string(bTls ? "https://" : "http://") + strHost + "/";
    if (!strToken.empty()) strUrl += "#token=" + PercentEncode(strToken);
    return true;
}

bool QrCodeSvg(const std::string &strText, std::string &strSvg, std::string &strError)
{
    errno = 0;
    const std::unique_ptr<QRcode, CQrFree> pCode(QRcode_encodeString(strText.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!pCode) {
        strError = errno == ERANGE ? "the address is too long for a QR code" : std::strerror(errno);
        return false;
    }
    const int nWidth = pCode->width;
    const int nSide = nWidth + 2 * kQuietModules;
    std::string strPath;
    for (int y = 0; y < nWidth; ++y) {
        for (int x = 0; x < nWidth;) {
            // Runs of dark modules in a row as one rectangle each: a path a third the size.
            if ((pCode->data[y * nWidth + x] & 1) == 0) {
                ++x;
                continue;
            }
            int nRun = 1;
            while (x + nRun < nWidth && (pCode->data[y * nWidth + x + nRun] & 1) != 0) ++nRun;
            // A run of 7 from the top left corner becomes M4 4h7v1h-7z: right 7, down 1, back 7,
            // close.
            strPath += "M" + std::to_string(x + kQuietModules) + " " + std::to_string(y + kQuietModules) + "h" +
                       std::to_string(nRun) + "v1h-" + std::to_string(nRun) + "z";
            x += nRun;
        }
    }
    const std::string strSide = std::to_string(nSide);
    strSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + strSide + " " + strSide +
             "\" shape-rendering=\"crispEdges\"><rect width=\"" + strSide + "\" height=\"" + strSide +
             "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + strPath + "\"/></svg>\n";
    return true;
}

}  // namespace vsagw
