// The library's version as the tools that link it print it in --version.
#ifndef TOOLS_LIBVERSION_H
#define TOOLS_LIBVERSION_H

#include <string>

#include "VexanSendAudio.h"

namespace vsatool {

inline std::string VersionWithLibrary()
{
    VEXAN_SENDAUDIO_VERSION v{};
    if (VexanSendAudio_GetVersion(&v) != SA_OK) return "(library version unknown)";
    return std::to_string(v.nMajor) + "." + std::to_string(v.nMinor) + "." + std::to_string(v.nRevision) + "." +
           std::to_string(v.nBuild) + " (libvexansendaudio)";
}

}  // namespace vsatool

#endif  // TOOLS_LIBVERSION_H
