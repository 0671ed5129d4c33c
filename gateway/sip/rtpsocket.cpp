/*
 * Recognises multicast addresses and joins a socket to a multicast group through setsockopt.
 * JoinMulticast finds the address family by trying inet_pton for IPv4 and then for IPv6, and hands
 * the binary group to JoinV4 or JoinV6. A failure comes back as false with its text in strError,
 * which is left untouched on success.
 */
#include "rtpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vsagw {

namespace {

bool JoinV4(int nSocket, const in_addr &group, const std::string &strInterface, std::string &strError)
{
    // Zeroed, the request leaves the choice of interface to the kernel; an empty strInterface
    // relies on that.
    ip_mreqn request{};
    request.imr_multiaddr = group;
    // An address lands in imr_address and leaves imr_ifindex at 0; other text is looked up as a
    // name, for which if_nametoindex gives 0 when it is unknown.
    if (!strInterface.empty() && inet_pton(AF_INET, strInterface.c_str(), &request.imr_address) != 1) {
        request.imr_ifindex = static_cast<int>(if_nametoindex(strInterface.c_str()));
        if (request.imr_ifindex == 0) {
            strError = "interface '" + strInterface + "' is neither an IPv4 address nor an interface's name";
            return false;
        }
    }
    if (setsockopt(nSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        strError = "cannot join the group: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool JoinV6(int nSocket, const in6_addr &group, const std::string &strInterface, std::string &strError)
{
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = group;
    if (!strInterface.empty()) {
        // ipv6_mreq holds an interface index and no interface address, so only a name can be
        // turned into one.
        request.ipv6mr_interface = if_nametoindex(strInterface.c_str());
        if (request.ipv6mr_interface == 0) {
            strError = "interface '" + strInterface + "' is not an interface's name (IPv6 groups join by name)";
            return false;
        }
    }
    if (setsockopt(nSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0) {
        strError = "cannot join the group: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool IsMulticastAddress(const std::string &strAddress)
{
    in_addr v4{};
    in6_addr v6{};
    // IN_MULTICAST tests the top four bits (1110) of a host-order number, hence ntohl.
    if (inet_pton(AF_INET, strAddress.c_str(), &v4) == 1) return IN_MULTICAST(ntohl(v4.s_addr));
    return inet_pton(AF_INET6, strAddress.c_str(), &v6) == 1 && IN6_IS_ADDR_MULTICAST(&v6);
}

bool JoinMulticast(int nSocket, const std::string &strGroup, const std::string &strInterface, std::string &strError)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, strGroup.c_str(), &v4) == 1) return JoinV4(nSocket, v4, strInterface, strError);
    if (inet_pton(AF_INET6, strGroup.c_str(), &v6) == 1) return JoinV6(nSocket, v6, strInterface, strError);
    strError = "'" + strGroup + "' is not a multicast group's address";
    return false;
}

}  // namespace vsagw
