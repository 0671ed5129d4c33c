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

}  // namespace vsagw
