#include "auth.h"

#include <cctype>

#include "toolcommon.h"

namespace vsagw {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view strText)
{
    while (!strText.empty() && (strText.front() == ' ' || strText.front() == '\t')) strText.remove_prefix(1);
    while (!strText.empty() && (strText.back() == ' ' || strText.back() == '\t')) strText.remove_suffix(1);
    return strText;
}

}  // namespace

std::optional<std::string> BearerToken(std::string_view strHeader)
{
    strHeader = Trim(strHeader);
    const size_t nSpace = strHeader.find(' ');
    if (nSpace == std::string_view::npos || !EqualsNoCase(strHeader.substr(0, nSpace), "Bearer")) return std::nullopt;
    const std::string_view strToken = Trim(strHeader.substr(nSpace + 1));
    if (strToken.empty()) return std::nullopt;
    return std::string(strToken);
}

bool CTokenAuth::Allows(std::string_view strAuthorization, const std::optional<std::string> &queryToken) const
{
    if (!m_bRequired) return true;
    const std::optional<std::string> headerToken = BearerToken(strAuthorization);
    if (!headerToken && !queryToken) return false;
    if (headerToken && !vsatool::SecretEquals(*headerToken, m_strToken)) return false;
    if (queryToken && !vsatool::SecretEquals(*queryToken, m_strToken)) return false;
    return true;
}

// ---- reload ----
bool TokenMayReload(const CTokenAuth &auth, std::string_view strAuthorization)
{
    return auth.Allows(strAuthorization, std::nullopt);
}
// ---- end of reload ----

bool CTokenThrottle::Blocked(const std::string &strClient, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_clients.find(strClient);
    return it != m_clients.end() && now < it->second.blockedUntil;
}

void CTokenThrottle::Wrong(const std::string &strClient, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clients.size() >= kMaxClients) ForgetOld(now);
    CClient &client = m_clients[strClient];
    while (!client.wrong.empty() && now - client.wrong.front() >= kWindow) client.wrong.pop_front();
    client.wrong.push_back(now);
    if (client.wrong.size() < kMaxWrong) return;
    client.wrong.clear();
    client.blockedUntil = now + kWindow;
}

void CTokenThrottle::ForgetOld(Clock::time_point now)
{
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        const bool bOld =
            now >= it->second.blockedUntil && (it->second.wrong.empty() || now - it->second.wrong.back() >= kWindow);
        it = bOld ? m_clients.erase(it) : std::next(it);
    }
    // Still full of recent ones: some go, so that the map stays bounded whatever comes.
    while (m_clients.size() >= kMaxClients) m_clients.erase(m_clients.begin());
}

}  // namespace vsagw
