// The gateway's configuration: one TOML file, checked whole at start. Errors
// name the file, the line and the reason. Secrets are read from their files
// and kept only in memory. Each part declares its own settings (settings.h):
// the core's here, each face's beside the face.
#ifndef GATEWAY_CONFIG_H
#define GATEWAY_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace vsagw {

struct CDeviceConfig {
    std::string strName;
    std::string strHost;
    uint32_t nPort = 0;
    std::string strUser;
    std::string strPassword;  // from password_file; never logged or returned
    std::vector<std::string> groups;
    uint32_t nVolume = 100;      // volume's start value, 0..100
    std::string strDisplayName;  // what people see (a UPnP friendlyName); empty: the name
};

// A [[group]] table: what a group has of its own.
struct CGroupConfig {
    std::string strName;
    std::string strChimeFile;    // chime_file, resolved; empty: the gateway's
    uint32_t nVolume = 100;      // volume's start value, 0..100
    std::string strDisplayName;  // empty: the name
};

// What every device's worker takes from the configuration: a part of the
// core's settings, handed on as it is (rows in config.cpp, as for the rest).
struct CWorkerSettings {
    CWorkerSettings();

    uint32_t nTimeoutMs;
    uint32_t nLeadMs;
    uint32_t nMaxQueue;
    uint32_t nGroupWaitMs;
    uint32_t nProbeIntervalS;  // 0: an idle device is not probed
};

// Every row the same: a reload hands the devices new settings only when not.
bool SameWorkerSettings(const CWorkerSettings &a, const CWorkerSettings &b);

// The core's settings: its rows in config.cpp give each key, default and limits.
struct CCoreConfig : CWorkerSettings {
    CCoreConfig();

    uint32_t nMaxUploadMb;
    uint32_t nMaxTalkS;
    uint32_t nTalkIdleS;
    uint32_t nMaxPlaying;  // 0: every configured device
    uint32_t nMaxClipS;
    uint32_t nMaxQueuedMb;
    uint32_t nDecodeThreads;
    uint32_t nDecodeWaiting;
    uint32_t nDecodeSharePercent;  // of decode_threads and decode_waiting, for one caller
    uint32_t nMaxDecodeMsamples;   // millions of source samples one upload may decode
    std::vector<std::string> fetchAllow;
    uint32_t nFetchTimeoutS;
    uint32_t nFetchMaxHeaderKb;
    std::string strChimeFile;  // resolved
    double dSayLoudnessLufs;
    std::vector<CDeviceConfig> devices;  // [[device]]
    std::vector<CGroupConfig> groups;    // [[group]]

    // Devices that can play at once: library instances across the workers.
    int PlayingAtOnce() const;
    // The chime for a group ("" for a single device): its own, else the gateway's.
    const std::string &ChimeFor(const std::string &strGroup) const;
};

// The whole file: the core's settings and, carried without the core knowing
// them, each face's (see the faces' HttpOf and MqttOf).
struct CGatewayConfig : CCoreConfig {
    CFaceSettings faces;
};

// Reads and checks the file through every registered part's table. On
// failure strError is "FILE:LINE: reason" (or "FILE: reason" when no line
// applies).
bool LoadConfig(const std::string &strPath, CGatewayConfig &config, std::string &strError);

// The same from text already in memory; strPath names it in errors and is
// the base of relative paths.
bool ParseConfig(const std::string &strText, const std::string &strPath, CGatewayConfig &config, std::string &strError);

// The configuration's rules that hold at a reload too (the registered parts' Allowed).
bool ConfigAllowed(const CGatewayConfig &config, std::string &strError);

// A DNS name: letters, digits, '.', '-'.
bool IsServerName(const std::string &strName);

// Digits only, within 0..65535: "80x", "+80" and "" are refused.
bool ParsePort(const std::string &strText, unsigned long &nPort);

// Device and group names: [A-Za-z0-9._-]{1,64}.
bool IsValidName(const std::string &strName);

}  // namespace vsagw

#endif  // GATEWAY_CONFIG_H
