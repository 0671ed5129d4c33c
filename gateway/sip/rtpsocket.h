// The one place of socket options libre does not offer: joining a multicast
// group on a chosen interface (by its address or its name).
#ifndef GATEWAY_RTPSOCKET_H
#define GATEWAY_RTPSOCKET_H

#include <string>

namespace vsagw {

// strInterface: "" (the system's choice), an interface's address, or its name ("eth0").
bool JoinMulticast(int nSocket, const std::string &strGroup, const std::string &strInterface, std::string &strError);
bool IsMulticastAddress(const std::string &strAddress);

}  // namespace vsagw

#endif  // GATEWAY_RTPSOCKET_H
