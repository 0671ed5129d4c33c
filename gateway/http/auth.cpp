/*
 * Decides which token entry a request speaks for, slows down clients that present wrong tokens,
 * and trades a token for a one-time talk ticket. CTokenAuth builds its entries in the constructors
 * and only reads them afterwards, so it has no lock; the scopes it returns are pointers into
 * itself and last as long as it does. The throttle and the tickets change with each request and
 * guard their maps with their own mutex. What links tickets to tokens is the entry key: Issue
 * stores it, Redeem gives it back, and ByKey turns it into a scope again if such an entry is still
 * configured.
 */
#include "auth.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <stdexcept>

#include "secrets.h"

namespace vsagw {

namespace {

// The casts matter: std::tolower is undefined for a negative char, which a header byte above 127
// can be.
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

std::string Hex(const unsigned char *pBytes, size_t nBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string strHex;
    for (size_t i = 0; i < nBytes; ++i) {
        // High half first, so the byte 0xA7 becomes "a7" and the text is twice as long as the
        // input.
        strHex += kDigits[pBytes[i] >> 4];
        strHex += kDigits[pBytes[i] & 15];
    }
    return strHex;
}

std::string Digest(const std::string &strText)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(strText.data()), strText.size(), digest);
    // The length is passed explicitly because the 32 raw bytes may contain zeros.
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// Secret, rights and targets, each part length-prefixed so that no two entries share a key.
std::string EntryKey(const std::string &strSecret, unsigned nRights, const std::vector<std::string> &targets)
{
    // Secret "ab" with rights 3 and target "x" gives "2:ab3,1:x" before hashing. The order of the
    // targets counts too: listing them differently makes another key.
    std::string strWhole = std::to_string(strSecret.size()) + ":" + strSecret + std::to_string(nRights);
    for (const std::string &strTarget : targets) strWhole += "," + std::to_string(strTarget.size()) + ":" + strTarget;
    return Digest(strWhole);
}

}  // namespace

std::optional<std::string> BearerToken(std::string_view strHeader)
{
    strHeader = Trim(strHeader);
    const size_t nSpace = strHeader.find(' ');
    // Only a space ends the scheme, and its case is ignored: "bearer  abc" yields "abc", while a
    // lone "Bearer" yields nothing.
    if (nSpace == std::string_view::npos || !EqualsNoCase(strHeader.substr(0, nSpace), "Bearer")) return std::nullopt;
    const std::string_view strToken = Trim(strHeader.substr(nSpace + 1));
    if (strToken.empty()) return std::nullopt;
    return std::string(strToken);
}

bool CTokenScope::Lists(const std::string &strName) const
{
    return targets.empty() || std::find(targets.begin(), targets.end(), strName) != targets.end();
}

bool CTokenScope::ReachesDevice(const std::string &strDevice, const std::vector<std::string> &groups) const
{
    // An entry without targets already returns here, since Lists then accepts any name; the groups
    // matter only for a restricted one.
    if (Lists(strDevice)) return true;
    for (const std::string &strGroup : groups)
        if (Lists(strGroup)) return true;
    return false;
}

CTokenAuth::CTokenAuth(std::string strToken)
{
    // The key is computed before the next statement moves strToken away.
    std::string strKey = EntryKey(strToken, kRightsAll, {});
    m_entries.push_back({std::move(strToken), CTokenScope{kFullTokenName, kRightsAll, {}, std::move(strKey)}});
}

CTokenAuth::CTokenAuth(const CGatewayConfig &config)
{
    const CHttpConfig &http = HttpOf(config);
    if (http.bHasToken)
        m_entries.push_back(
            {http.strToken, CTokenScope{kFullTokenName, kRightsAll, {}, EntryKey(http.strToken, kRightsAll, {})}});
    for (const CTokenConfig &token : http.tokens)
        m_entries.push_back({token.strSecret, CTokenScope{token.strName, token.nRights, token.targets,
                                                          EntryKey(token.strSecret, token.nRights, token.targets)}});
}

const CTokenAuth::CEntry *CTokenAuth::Match(const std::string &strSecret) const
{
    const CEntry *pFound = nullptr;
    for (const CEntry &entry : m_entries) {
        // An empty secret matches no entry, whatever is configured. The loop has no early exit, so
        // if two entries share a secret the later one wins.
        const bool bEqual = !strSecret.empty() && vsatool::SecretEquals(strSecret, entry.strSecret);
        if (bEqual) pFound = &entry;
    }
    return pFound;
}

const CTokenScope *CTokenAuth::Find(std::string_view strAuthorization,
                                    const std::optional<std::string> &queryToken) const
{
    if (!Required()) return &m_open;
    const std::optional<std::string> headerToken = BearerToken(strAuthorization);
    if (!headerToken && !queryToken) return nullptr;
    const CEntry *pHeader = headerToken ? Match(*headerToken) : nullptr;
    const CEntry *pQuery = queryToken ? Match(*queryToken) : nullptr;
    // One wrong token refuses the request even when the other source carries a good one.
    if ((headerToken && pHeader == nullptr) || (queryToken && pQuery == nullptr)) return nullptr;
    // Entries are compared by address, not by name, so two entries with the same name still count
    // as different.
    if (pHeader != nullptr && pQuery != nullptr && pHeader != pQuery) return nullptr;
    return &(pHeader != nullptr ? pHeader : pQuery)->scope;
}

const CTokenScope *CTokenAuth::ByName(const std::string &strName) const
{
    if (!Required()) return &m_open;
    for (const CEntry &entry : m_entries)
        if (entry.scope.strName == strName) return &entry.scope;
    return nullptr;
}

// A key kept from an earlier configuration finds nothing once the entry's secret, rights or
// targets have changed.
const CTokenScope *CTokenAuth::ByKey(const std::string &strKey) const
{
    if (!Required()) return &m_open;
    for (const CEntry &entry : m_entries)
        if (entry.scope.strKey == strKey) return &entry.scope;
    return nullptr;
}

std::string ThrottleKey(const std::string &strClient)
{
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(strClient, ec);
    if (ec || !address.is_v6()) return strClient;
    // Must come before the /64 step: mapped addresses share their first eight bytes, all zero, so
    // every IPv4 client would otherwise fall under one key.
    if (address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool CTokenThrottle::Blocked(const std::string &strClient, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses find, not operator[], so that asking about a client adds no entry for it.
    const auto it = m_clients.find(ThrottleKey(strClient));
    return it != m_clients.end() && now < it->second.blockedUntil;
}

void CTokenThrottle::Wrong(const std::string &strClient, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room is made before the insertion below, which keeps the map at kMaxClients or less.
    if (m_clients.size() >= kMaxClients) ForgetOld(now);
    CClient &client = m_clients[ThrottleKey(strClient)];
    while (!client.wrong.empty() && now - client.wrong.front() >= m_window) client.wrong.pop_front();
    client.wrong.push_back(now);
    // With a limit of 5 and a window of 60 s, wrong tokens at 0, 10, 20, 30 and 40 s block the
    // client until 100 s. The list is then cleared, so counting starts from nothing after the
    // block.
    if (client.wrong.size() < m_nMaxWrong) return;
    client.wrong.clear();
    client.blockedUntil = now + m_window;
}

// The caller holds m_mutex, which is not recursive; the same goes for ForgetSome.
void CTokenThrottle::ForgetOld(Clock::time_point now)
{
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        // Times are appended in order, so back() is the latest wrong token.
        const bool bOld =
            now >= it->second.blockedUntil && (it->second.wrong.empty() || now - it->second.wrong.back() >= m_window);
        it = bOld ? m_clients.erase(it) : std::next(it);
    }
    if (m_clients.size() >= kMaxClients) ForgetSome(now);
}

// Still full of recent ones: an eighth go, so that the map stays bounded whatever
// comes; the unblocked first, least recently wrong first, then the blocked that
// are freed soonest.
void CTokenThrottle::ForgetSome(Clock::time_point now)
{
    using CIt = std::map<std::string, CClient>::iterator;
    std::vector<CIt> order;
    order.reserve(m_clients.size());
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) order.push_back(it);
    const auto rank = [now](CIt it) {
        const bool bBlocked = now < it->second.blockedUntil;
        const Clock::time_point when = bBlocked
                                           ? it->second.blockedUntil
                                           : (it->second.wrong.empty() ? Clock::time_point() : it->second.wrong.back());
        // Pairs compare the flag first and false sorts before true, so every unblocked client
        // precedes any blocked one.
        return std::make_pair(bBlocked, when);
    };
    const size_t nForget = std::min(order.size(), kMaxClients / 8);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nForget), order.end(),
                      [&](CIt a, CIt b) { return rank(a) < rank(b); });
    // Erasing from a std::map invalidates only the erased iterator, so the rest of order stays
    // usable.
    for (size_t i = 0; i < nForget; ++i) m_clients.erase(order[i]);
}

void CTalkTickets::ForgetExpired(Clock::time_point now)
{
    for (auto it = m_tickets.begin(); it != m_tickets.end();)
        it = now >= it->second.expires ? m_tickets.erase(it) : std::next(it);
}

std::string CTalkTickets::Issue(const std::string &strTokenKey, const std::string &strPath,
                                const std::string &strClient, size_t nPerToken, Clock::time_point now,
                                Refusal &eRefusal)
{
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for a talk ticket");
    const std::string strTicket = Hex(random, sizeof random);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired tickets go first, so they count against neither limit below.
    ForgetExpired(now);
    eRefusal = Refusal::None;
    // While the API is open the token key is empty, and the limit is then counted per client
    // address.
    const std::string strHolder = strTokenKey.empty() ? "address " + strClient : strTokenKey;
    const auto nHeld = std::count_if(m_tickets.begin(), m_tickets.end(),
                                     [&](const auto &entry) { return entry.second.strHolder == strHolder; });
    if (static_cast<size_t>(nHeld) >= nPerToken)
        eRefusal = Refusal::TokenFull;
    else if (m_tickets.size() >= m_nMax)
        eRefusal = Refusal::Full;
    if (eRefusal != Refusal::None) return std::string();
    // Only the digest is kept; the ticket's text exists solely in the returned string.
    m_tickets[Digest(strTicket)] = CTicket{strTokenKey, strHolder, strPath, strClient, now + kLife};
    return strTicket;
}

std::optional<std::string> CTalkTickets::Redeem(const std::string &strTicket, const std::string &strPath,
                                                const std::string &strClient, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_tickets.find(Digest(strTicket));
    if (it == m_tickets.end()) return std::nullopt;
    // Copied because the erase destroys the entry, and erasing before the checks makes an attempt
    // with the wrong path or address use the ticket up.
    const CTicket ticket = it->second;
    m_tickets.erase(it);
    if (now >= ticket.expires || ticket.strPath != strPath || ticket.strClient != strClient) return std::nullopt;
    // An empty key is a success, from a ticket issued while the API was open; only nullopt means
    // refusal.
    return ticket.strTokenKey;
}

}  // namespace vsagw
