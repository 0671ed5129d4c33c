// The IPv4 name lookup, the same over both socket APIs; only the headers that
// declare getaddrinfo differ.
#ifndef NETWORK_NETRESOLVE_H
#define NETWORK_NETRESOLVE_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

namespace vsa {

// getaddrinfo restricted to IPv4 stream sockets (it is thread-safe, unlike
// gethostbyname); the first IPv4 address, in host byte order.
inline int32_t NetpResolveIpv4(const char *szHost, uint32_t *pnAddr)
{
    if (szHost == nullptr || pnAddr == nullptr) {
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *pList = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &pList) != 0 || pList == nullptr) {
        return 0;
    }
    int32_t bFound = 0;
    for (const addrinfo *p = pList; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, p->ai_addr, sizeof sin);
            *pnAddr = ntohl(sin.sin_addr.s_addr);
            bFound = 1;
            break;
        }
    }
    freeaddrinfo(pList);
    return bFound;
}

}  // namespace vsa

#endif  // NETWORK_NETRESOLVE_H
