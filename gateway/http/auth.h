// The API token: from the header "Authorization: Bearer TOKEN" or the query
// parameter token=, compared in constant time.
#ifndef GATEWAY_AUTH_H
#define GATEWAY_AUTH_H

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

}  // namespace vsagw

#endif  // GATEWAY_AUTH_H
