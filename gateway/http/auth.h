// The API token: from the header "Authorization: Bearer TOKEN" or the query
// parameter token=, compared in constant time.
#ifndef GATEWAY_AUTH_H
#define GATEWAY_AUTH_H

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vsagw {

// The token of an "Authorization: Bearer TOKEN" header; nothing for any other scheme.
std::optional<std::string> BearerToken(std::string_view strHeader);

class CTokenAuth {
public:
    CTokenAuth() = default;  // no token configured: everything is allowed
    explicit CTokenAuth(std::string strToken) : m_strToken(std::move(strToken)), m_bRequired(true) {}

    bool Required() const { return m_bRequired; }
    // Either source may carry the token; a wrong one in either refuses.
    bool Allows(std::string_view strAuthorization, const std::optional<std::string> &queryToken) const;

private:
    std::string m_strToken;
    bool m_bRequired = false;
};

// ---- reload ----
// Whether the token a request carried may read the configuration again. Every
// token is a full-access one today; a token with less must be refused here.
bool TokenMayReload(const CTokenAuth &auth, std::string_view strAuthorization);
// ---- end of reload ----

// Wrong tokens per client address: kMaxWrong within kWindow and the address
// is refused for kWindow on every request that needs a token. Addresses
// last seen a window ago are forgotten, and at most kMaxClients are kept.
class CTokenThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kMaxWrong = 10;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr size_t kMaxClients = 4096;

    bool Blocked(const std::string &strClient, Clock::time_point now);
    void Wrong(const std::string &strClient, Clock::time_point now);

private:
    struct CClient {
        std::deque<Clock::time_point> wrong;  // within the window, at most kMaxWrong
        Clock::time_point blockedUntil;
    };
    void ForgetOld(Clock::time_point now);

    std::mutex m_mutex;
    std::map<std::string, CClient> m_clients;
};

}  // namespace vsagw

#endif  // GATEWAY_AUTH_H
