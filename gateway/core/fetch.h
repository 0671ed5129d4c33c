// Audio fetched from a URL: one body over HTTP or HTTPS (certificates checked
// against the system's store and the host's name), only under the prefixes
// the configuration allows, redirects included, bounded in size and time.
#ifndef GATEWAY_FETCH_H
#define GATEWAY_FETCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vsagw {

// An http or https URL taken apart and normalised: scheme and host in lower
// case, the scheme's port filled in, percent escapes of unreserved characters
// decoded and the others in upper case, "." and ".." segments resolved, the
// fragment dropped. Userinfo ("user@host") is refused: it only serves tricks,
// and so is a path with an escaped '/', '\' or NUL (%2F, %5C, %00): servers
// that decode it before resolving ".." would serve what lies outside a prefix.
struct CUrl {
    std::string strScheme;  // "http" or "https"
    std::string strHost;    // a name, an IPv4 address, or "[v6]"
    uint16_t nPort = 0;
    std::string strPath;   // starts with '/'
    std::string strQuery;  // without its '?'; empty when there is none
    bool bHasQuery = false;

    bool Tls() const { return strScheme == "https"; }
    // The host without brackets, for the resolver and the certificate check.
    std::string BareHost() const;
    // "host" or "host:port" as the Host header gives it.
    std::string Authority() const;
    std::string Target() const;  // path and query
    std::string Text() const;    // the whole normal form
    // Without the query, which may carry a signature: what errors and logs show.
    std::string Shown() const;
};

bool ParseUrl(const std::string &strText, CUrl &url, std::string &strError);

// Whether url lies under one of the prefixes (each parsed as a URL): the same
// scheme, host and port, and a path that is the prefix's path or continues it
// at a '/' (a prefix ending in '/' takes whatever follows).
bool UrlAllowed(const CUrl &url, const std::vector<std::string> &prefixes);
// What fetch_allow accepts: an http or https URL without query or fragment.
bool IsFetchPrefix(const std::string &strText);

struct CFetchLimits {
    size_t nMaxBytes = 0;                      // a larger body is refused
    size_t nMaxHeaderBytes = 16 * 1024;        // status line and headers, a chunk's size line, the trailers
    std::chrono::milliseconds timeout{20000};  // the whole fetch, redirects included
    unsigned nMaxRedirects = 5;
    size_t nMaxAtOnce = 16;  // fetches in progress; more are refused
};

struct CFetchResult {
    bool bOk = false;
    std::vector<uint8_t> body;
    // On failure: 403 (a redirect out of the allowed prefixes), 413 (a body,
    // header or chunk line over its cap), 502 (the server's status or the
    // network's error), 503 (busy or shutting down).
    unsigned nStatus = 0;
    // One line naming the HTTP status, the cap or the network error: for the
    // log, since it tells what the server holds.
    std::string strError;
};
using FetchDone = std::function<void(CFetchResult result)>;
class CFetchOp;

// Fetches on one I/O thread of its own; every fetch is asynchronous there.
class CFetcher {
public:
    CFetcher(std::vector<std::string> allowed, CFetchLimits limits);
    ~CFetcher();  // Stop()
    CFetcher(const CFetcher &) = delete;
    CFetcher &operator=(const CFetcher &) = delete;

    // False with the reason when the URL is malformed or not allowed: nothing is fetched then.
    // alsoAllowed: prefixes this URL may be under besides the configured ones.
    bool Check(const std::string &strUrl, CUrl &url, std::string &strError,
               const std::vector<std::string> &alsoAllowed = {}) const;
    // For the fetches that start from now on (a reload); those in progress keep theirs.
    void Configure(std::vector<std::string> allowed, CFetchLimits limits);
    // done runs exactly once, on the fetch thread (at once on the caller's
    // when the fetch cannot start).
    void Fetch(const CUrl &url, FetchDone done) { Fetch(url, {}, std::move(done)); }
    // Redirects may also go under alsoAllowed.
    void Fetch(const CUrl &url, const std::vector<std::string> &alsoAllowed, FetchDone done);
    // Fetches in progress end with 503; new ones are refused. Waits for the thread.
    void Stop();

private:
    friend class CFetchOp;
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace vsagw

#endif  // GATEWAY_FETCH_H
