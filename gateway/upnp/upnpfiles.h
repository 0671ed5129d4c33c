// The renderers' service descriptions and icon, compiled in from
// gateway/upnp/files at build time and written out where GUPnP serves them.
#ifndef GATEWAY_UPNPFILES_H
#define GATEWAY_UPNPFILES_H

#include <cstddef>

namespace vsagw {

struct CUpnpFile {
    const char *szName;
    const unsigned char *pData;
    size_t nSize;
};

// The table, ended by a null name (generated).
const CUpnpFile *UpnpFiles();

}  // namespace vsagw

#endif  // GATEWAY_UPNPFILES_H
