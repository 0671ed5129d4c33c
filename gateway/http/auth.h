// API tokens: from the header "Authorization: Bearer TOKEN" or the query
// parameter token=, compared in constant time with every configured token.
// Each token has a name for the log, rights and optionally targets.
#ifndef GATEWAY_AUTH_H
#define GATEWAY_AUTH_H

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpconfig.h"

namespace vsagw {

// The token of an "Authorization: Bearer TOKEN" header; nothing for any other scheme.
std::optional<std::string> BearerToken(std::string_view strHeader);

// Who a request's token is and what it may do.
struct CTokenScope {
    std::string strName;  // for log lines; empty while the API is open
    unsigned nRights = kRightsAll;
    std::vector<std::string> targets;  // devices and groups; empty: every one
    // The entry itself: a digest of its secret, rights and targets. What was
    // granted to it (a talk ticket, a talk) holds only while an entry with
    // this key is configured; a name alone may come back with another secret.
    std::string strKey;

    bool May(unsigned nRight) const { return (nRights & nRight) == nRight; }
    bool FullAccess() const { return nRights == kRightsAll && targets.empty(); }
    // A device, reached by its name or one of its groups.
    bool ReachesDevice(const std::string &strDevice, const std::vector<std::string> &groups) const;
    bool Lists(const std::string &strName) const;
};

class CTokenAuth {
public:
    CTokenAuth() = default;                     // no token configured: everything is allowed
    explicit CTokenAuth(std::string strToken);  // one token allowed everything
    // token_file as a full-access token, and every [[token]].
    explicit CTokenAuth(const CGatewayConfig &config);

    bool Required() const { return !m_entries.empty(); }
    // The scope of the token presented; either source may carry it and both
    // must then name the same one. Null for none or a wrong one. While no
    // token is configured, the open scope.
    const CTokenScope *Find(std::string_view strAuthorization, const std::optional<std::string> &queryToken) const;
    bool Allows(std::string_view strAuthorization, const std::optional<std::string> &queryToken) const
    {
        return Find(strAuthorization, queryToken) != nullptr;
    }
    const CTokenScope *ByName(const std::string &strName) const;
    // The entry of that key (CTokenScope::strKey); the open scope while no token is configured.
    const CTokenScope *ByKey(const std::string &strKey) const;

private:
    struct CEntry {
        std::string strSecret;
        CTokenScope scope;
    };
    // Every entry is compared, so the time says nothing about which one matched.
    const CEntry *Match(const std::string &strSecret) const;

    std::vector<CEntry> m_entries;
    CTokenScope m_open;
};

// Wrong tokens per client address: nMaxWrong within window and the address
// is refused for window on every request that needs a token. Addresses
// last seen a window ago are forgotten, and at most kMaxClients are kept:
// when full, unblocked ones go before any blocked one, so that wrong tokens
// from other addresses do not set a blocked one free. An IPv6 client counts
// by its /64, the least a host is usually given.
// The throttle's key for a client address: an IPv6 one by its /64 ("2001:db8::/64"),
// an IPv4-mapped one as IPv4, any other text as it is.
std::string ThrottleKey(const std::string &strClient);

class CTokenThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxClients = 4096;

    // wrong_token_limit and wrong_token_window_s.
    CTokenThrottle(unsigned nMaxWrong, std::chrono::seconds window) : m_nMaxWrong(nMaxWrong), m_window(window) {}
    std::chrono::seconds Window() const { return m_window; }

    bool Blocked(const std::string &strClient, Clock::time_point now);
    void Wrong(const std::string &strClient, Clock::time_point now);

private:
    struct CClient {
        std::deque<Clock::time_point> wrong;  // within the window, at most m_nMaxWrong
        Clock::time_point blockedUntil;
    };
    void ForgetOld(Clock::time_point now);
    void ForgetSome(Clock::time_point now);

    const unsigned m_nMaxWrong;
    const std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::map<std::string, CClient> m_clients;
};

// One-time tickets for a talk's WebSocket, so that a browser's URL carries
// no long-lived token: each is good for one upgrade to one path, from the
// address that asked for it, within kLife. At most nMax wait at once, and
// at most a setting's number per token entry (per address while the API is
// open), so that one token cannot hold them all.
class CTalkTickets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLife{30};

    explicit CTalkTickets(size_t nMax) : m_nMax(nMax) {}

    enum class Refusal { None, Full, TokenFull };
    // The new ticket for the token entry of that key; empty when nMax are
    // waiting (Full) or nPerToken for this entry (TokenFull).
    std::string Issue(const std::string &strTokenKey, const std::string &strPath, const std::string &strClient,
                      size_t nPerToken, Clock::time_point now, Refusal &eRefusal);
    // The key of the token entry it was issued to when it is good here; a
    // ticket found is used up, good or not.
    std::optional<std::string> Redeem(const std::string &strTicket, const std::string &strPath,
                                      const std::string &strClient, Clock::time_point now);

private:
    struct CTicket {
        std::string strTokenKey;
        std::string strHolder;  // what the per-token count goes by
        std::string strPath;
        std::string strClient;
        Clock::time_point expires;
    };
    void ForgetExpired(Clock::time_point now);

    const size_t m_nMax;
    std::mutex m_mutex;
    std::map<std::string, CTicket> m_tickets;  // by the ticket's SHA-256, so lookups time nothing of the ticket
};

}  // namespace vsagw

#endif  // GATEWAY_AUTH_H
