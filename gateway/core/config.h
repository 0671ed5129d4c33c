// The gateway's configuration: one TOML file, checked whole at start. Errors
// name the file, the line and the reason. Secrets are read from their files
// here and kept only in memory.
#ifndef GATEWAY_CONFIG_H
#define GATEWAY_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

namespace vsagw {

struct CDeviceConfig {
    std::string strName;
    std::string strHost;
    uint32_t nPort = 0;
    std::string strUser;
    std::string strPassword;  // from password_file; never logged or returned
    std::vector<std::string> groups;
};

// ---- mqtt ----
// The MQTT face: off unless the file has an [mqtt] table.
struct CMqttConfig {
    bool bEnabled = false;
    std::string strHost;
    uint16_t nPort = 1883;
    bool bTls = false;      // mqtts://
    std::string strCaFile;  // resolved against the configuration's folder
    std::string strUsername;
    std::string strPassword;  // from password_file; never logged or returned
    bool bHasPassword = false;
    std::string strGatewayId;  // [A-Za-z0-9_-]; from the host name when not given
    std::string strPrefix = "vexan";
    std::string strDiscoveryPrefix = "homeassistant";  // empty: no discovery
    uint32_t nQos = 1;
};

// "mqtt://host[:port]" or "mqtts://host[:port]"; the host an IP address or a DNS name.
bool ParseMqttUrl(const std::string &strUrl, CMqttConfig &mqtt, std::string &strError);
// The host name made into a gateway id: every other character becomes '_'.
std::string GatewayIdFromHostName(const std::string &strHostName);
// ---- end of mqtt ----

// ---- scoped tokens ----
// What a token may do: any of these, or-ed.
enum TokenRight : unsigned {
    kRightRead = 1,    // the device list, jobs, metrics
    kRightPlay = 2,    // plays
    kRightSay = 4,     // text to speech
    kRightTalk = 8,    // live talk, and its tickets
    kRightStop = 16,   // DELETE on a device or group
    kRightAdmin = 32,  // the gateway itself (reload)
    kRightsAll = 63,
};

// One [[token]] table; its secret from its file, kept in memory alone.
struct CTokenConfig {
    std::string strName;
    std::string strSecret;
    unsigned nRights = 0;
    std::vector<std::string> targets;  // devices and groups; empty: every one
};

// The name token_file's token goes by in log lines; no [[token]] may take it.
constexpr const char *kFullTokenName = "token_file";
// ---- end of scoped tokens ----
// ---- speech and loudness ----
// A [[group]] table: what a group has of its own.
struct CGroupConfig {
    std::string strName;
    std::string strChimeFile;  // chime_file, resolved; empty: the gateway's
};
constexpr double kDefaultSayLufs = -16.0;
// ---- end of speech and loudness ----

struct CGatewayConfig {
    std::string strListenHost = "127.0.0.1";
    uint16_t nListenPort = 8780;
    std::string strToken;  // from token_file; empty when there is none
    bool bHasToken = false;
    uint32_t nTimeoutMs = 5000;
    uint32_t nMaxUploadMb = 50;
    uint32_t nLeadMs = 200;
    std::string strTlsCert;  // paths, resolved against the configuration's folder
    std::string strTlsKey;
    uint32_t nMaxQueue = 16;
    uint32_t nMaxConnections = 64;
    uint32_t nHeaderTimeoutMs = 10000;
    uint32_t nBodyTimeoutMs = 60000;
    std::vector<CDeviceConfig> devices;

    // ---- group start ----
    // How long a group's members that are logged in wait for the others after
    // the first one; a member later than that joins at the current position.
    uint32_t nGroupWaitMs = 300;
    // ---- end of group start ----

    bool HasTls() const { return !strTlsCert.empty(); }

    // ---- scoped tokens ----
    std::vector<CTokenConfig> tokens;  // [[token]] tables
    // Some token is configured: the API is closed to requests without one.
    bool TokensRequired() const { return bHasToken || !tokens.empty(); }
    // ---- end of scoped tokens ----

    // ---- client limits as settings ----
    uint32_t nReservedConnections = 4;  // reserved_connections: beyond max_connections, for /healthz and DELETE
    uint32_t nTalkUnreadMax = 64;       // talk_unread_max: messages a talk client leaves unread before it is cut
    uint32_t nTalkCloseWaitS = 5;       // talk_close_wait_s: how long its closing handshake may take
    uint32_t nWrongTokenLimit = 10;     // wrong_token_limit: wrong tokens from one address ...
    uint32_t nWrongTokenWindowS = 60;   // wrong_token_window_s: ... within this long, and it waits as long
    // ---- end of client limits as settings ----

    // ---- hostile clients ----
    uint32_t nMaxClipS = 900;                 // max_clip_s: longer audio is refused while it decodes
    uint32_t nDecodeThreads = 2;              // decode_threads
    uint32_t nDecodeWaiting = 64;             // decode_waiting: uploads waiting for a decode thread
    std::vector<std::string> allowedOrigins;  // allowed_origins: "scheme://host[:port]", besides the gateway's own
    std::vector<std::string> serverNames;     // server_names: Host names accepted while the API is open
    uint32_t nMaxConnectionsPerClient = 16;   // max_connections_per_client
    // ---- end of hostile clients ----

    // ---- worker processes ----
    uint32_t nMaxPlaying = 0;  // max_playing; 0: every configured device
    // Devices that can play at once: library instances across the workers.
    int PlayingAtOnce() const;
    // ---- end of worker processes ----

    // ---- service ----
    // Seconds between TCP probes of an idle device's audio port; 0: none.
    uint32_t nProbeIntervalS = 60;
    uint32_t nMaxTalkS = 300;  // a talk ends after this long
    uint32_t nTalkIdleS = 30;  // or after this long without audio
    // ---- end of service ----

    // ---- two listeners ----
    // tls_listen: a second listener for HTTPS and WSS beside the plain one on
    // listen. Without it, tls_cert makes the one listener on listen HTTPS, as
    // it always has.
    std::string strTlsListenHost;
    uint16_t nTlsListenPort = 0;
    bool bHasTlsListen = false;
    struct CListener {
        std::string strHost;
        uint16_t nPort = 0;
        bool bTls = false;
    };
    // What the gateway listens on: the plain listener first.
    std::vector<CListener> Listeners() const;
    // ---- end of two listeners ----
    // ---- mqtt ----
    CMqttConfig mqtt;
    // ---- end of mqtt ----
    // ---- play from a URL ----
    // URL prefixes the gateway may fetch audio from (redirects included); none: play by URL is off.
    std::vector<std::string> fetchAllow;  // fetch_allow
    uint32_t nFetchTimeoutS = 20;         // fetch_timeout_s: the whole fetch, redirects included
    // ---- end of play from a URL ----
    // ---- speech and loudness ----
    std::string strChimeFile;  // chime_file, resolved: played before a say (and a play with ?chime=true)
    double dSayLoudnessLufs = kDefaultSayLufs;  // loudness_lufs: what say brings its speech to
    std::vector<CGroupConfig> groups;           // [[group]]
    // The chime for a group ("" for a single device): its own, else the gateway's.
    const std::string &ChimeFor(const std::string &strGroup) const;
    // ---- end of speech and loudness ----
};

// Reads and checks the file. On failure strError is "FILE:LINE: reason" (or
// "FILE: reason" when no line applies).
bool LoadConfig(const std::string &strPath, CGatewayConfig &config, std::string &strError);

// The same from text already in memory; strPath names it in errors and is
// the base of relative paths.
bool ParseConfig(const std::string &strText, const std::string &strPath, CGatewayConfig &config, std::string &strError);

// "host:port" or "[v6]:port"; the host must be an IP address (or localhost).
bool ParseListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strError);
bool IsLoopbackHost(const std::string &strHost);

// Only loopback may go without a token: each listener by its own address.
bool ListenAllowed(const CGatewayConfig &config, std::string &strError);

// "http://host[:port]" or "https://...", as a browser sends it in Origin.
bool IsOriginText(const std::string &strOrigin);
// A DNS name: letters, digits, '.', '-'.
bool IsServerName(const std::string &strName);

// ---- scoped tokens ----
// "read", "play", ...; 0 for an unknown word.
unsigned TokenRightFromName(const std::string &strWord);
// ---- end of scoped tokens ----

// Device and group names: [A-Za-z0-9._-]{1,64}.
bool IsValidName(const std::string &strName);

}  // namespace vsagw

#endif  // GATEWAY_CONFIG_H
