// "Pair a phone": the page's address with the token after '#', drawn as a QR
// code in SVG. The fragment never travels in a request, so the token stays out
// of every URL a server or proxy logs.
#ifndef GATEWAY_PAIR_H
#define GATEWAY_PAIR_H

#include <string>

namespace vsagw {

// "http://HOST/" or "https://HOST/", with "#token=TOKEN" (percent-encoded)
// when strToken is not empty. strHost may name its scheme ("https://HOST",
// for a phone sent to the TLS listener from a page on the plain one), else
// bTls decides. False when the host is no plain "name[:port]", "v4[:port]" or
// "[v6][:port]".
bool PairingUrl(bool bTls, const std::string &strHost, const std::string &strToken, std::string &strUrl);

// The host part of what PairingUrl takes, without a scheme.
std::string PairingHostName(const std::string &strHost);

// strText as a QR code (error correction M, a quiet zone of 4 modules). False
// with the reason when it does not fit in one.
bool QrCodeSvg(const std::string &strText, std::string &strSvg, std::string &strError);

}  // namespace vsagw

#endif  // GATEWAY_PAIR_H
