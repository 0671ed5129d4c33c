/*
 * Checks and converts single values of the TOML configuration, and keeps the list of settings
 * parts that the rest of the configuration code walks. Each Read method returns true with the
 * value set, or records one message with file and line through Fail and returns false. Parts enter
 * the list through CRegisterSettings and are met in the order of their Order().
 */
#include "settings.h"

#include <algorithm>
#include <sstream>

#include "secrets.h"

namespace vsagw {

// Limits are held as doubles but should read naturally in messages: 16.0 gives "16", 0.5 gives
// "0.5".
std::string SettingNumberText(double dValue)
{
    if (dValue == static_cast<double>(static_cast<long long>(dValue)) && dValue > -1e15 && dValue < 1e15)
        return std::to_string(static_cast<long long>(dValue));
    std::ostringstream text;
    text << dValue;
    return text.str();
}

bool CConfigReader::Fail(const toml::source_region &where, const std::string &strReason)
{
    m_strError =
        m_strPath + (where.begin.line > 0 ? ":" + std::to_string(where.begin.line) : std::string()) + ": " + strReason;
    return false;
}

// With the configuration at /etc/gw/main.toml, "token.txt" becomes /etc/gw/token.txt. An absolute
// or empty name stays as it is, as does any name when the configuration's own path has no folder.
std::string CConfigReader::Resolve(const std::string &strFile) const
{
    if (strFile.empty() || strFile[0] == '/') return strFile;
    const size_t nSlash = m_strPath.find_last_of('/');
    return nSlash == std::string::npos ? strFile : m_strPath.substr(0, nSlash + 1) + strFile;
}

bool CConfigReader::NonEmptyText(const toml::node &node, const char *szKey, std::string &strValue)
{
    const auto value = node.value_exact<std::string>();
    if (!value || value->empty()) return FailAt(node, std::string(szKey) + " must be a non-empty string");
    strValue = *value;
    return true;
}

// Stops at the first unknown key and points at the key itself, so a misspelt setting is refused
// rather than ignored.
bool CConfigReader::OnlyKnownKeys(const toml::table &table, const std::vector<std::string> &keys,
                                  const std::string &strWhere)
{
    for (const auto &entry : table)
        if (std::find(keys.begin(), keys.end(), entry.first.str()) == keys.end())
            return Fail(entry.first.source(), "unknown key '" + std::string(entry.first.str()) + "' in " + strWhere);
    return true;
}

bool CConfigReader::ReadInteger(const CRow &row, const toml::node &node, uint32_t &nValue)
{
    // The exact form takes no 5.0 for 5. The cast below relies on the row's limits lying within
    // what uint32_t holds.
    const auto value = node.value_exact<int64_t>();
    if (!value || *value < row.dMin || *value > row.dMax)
        return FailAt(node, std::string(row.szKey) + " must be a whole number from " + SettingNumberText(row.dMin) +
                                " to " + SettingNumberText(row.dMax));
    nValue = static_cast<uint32_t>(*value);
    return true;
}

bool CConfigReader::ReadNumber(const CRow &row, const toml::node &node, double &dValue)
{
    // Unlike ReadInteger this converts, so 3 is taken as 3.0. The negated range test also refuses
    // nan, for which both comparisons are false.
    const auto value = node.value<double>();
    if (!value || !(*value >= row.dMin && *value <= row.dMax))
        return FailAt(node, std::string(row.szKey) + " must be a number from " + SettingNumberText(row.dMin) + " to " +
                                SettingNumberText(row.dMax));
    dValue = *value;
    return true;
}

bool CConfigReader::ReadText(const CRow &row, const toml::node &node, std::string &strValue)
{
    std::string strText;
    if (!NonEmptyText(node, row.szKey, strText)) return false;
    // A row without pValid takes any non-empty text. Here szInvalid is the whole message, whereas
    // ReadList uses it to end a sentence.
    if (row.pValid != nullptr && !row.pValid(strText)) return FailAt(node, row.szInvalid);
    strValue = strText;
    return true;
}

// The first line of the file the value names, relative to the configuration's folder.
bool CConfigReader::ReadSecret(const CRow &row, const toml::node &node, std::string &strSecret)
{
    std::string strFile;
    if (!NonEmptyText(node, row.szKey, strFile)) return false;
    std::string strReason;
    if (!vsatool::ReadSecret(row.szFileKind, Resolve(strFile), nullptr, strSecret, strReason))
        return FailAt(node, strReason);
    // An empty secret is an error only if the row has a message for it.
    if (strSecret.empty() && row.szInvalid != nullptr) return FailAt(node, row.szInvalid);
    return true;
}

// An empty array is accepted and gives an empty list. The row must have a pValid, which is called
// unchecked here. After a failure, values may hold the entries before the bad one.
bool CConfigReader::ReadList(const CRow &row, const toml::node &node, std::vector<std::string> &values)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr) return FailAt(node, std::string(row.szKey) + " must be an array of strings");
    values.clear();
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !row.pValid(*value))
            return FailAt(item, std::string(row.szKey) + ": each entry must be " + row.szInvalid);
        values.push_back(*value);
    }
    return true;
}

// Names a key once, however many callers report it, in the order first noted.
void NoteRestart(const std::string &strKey, std::vector<std::string> &restartNeeded)
{
    if (std::find(restartNeeded.begin(), restartNeeded.end(), strKey) == restartNeeded.end())
        restartNeeded.push_back(strKey);
}

// The default for a part that has no rules of its own.
bool CSettingsPart::Allowed(const CGatewayConfig &, std::string &) const
{
    return true;
}

namespace {

std::vector<const CSettingsPart *> &Parts()
{
    // Made at the first call, so a part can register during static initialisation, whichever
    // source file is initialised first.
    static std::vector<const CSettingsPart *> parts;
    return parts;
}

}  // namespace

const std::vector<const CSettingsPart *> &SettingsParts()
{
    return Parts();
}

// Keeps a pointer, so the part must outlive the list. The stable sort leaves parts of equal order
// as they registered: 20, 10, 20 becomes 10, then the two 20s in their old order.
CRegisterSettings::CRegisterSettings(const CSettingsPart &part)
{
    std::vector<const CSettingsPart *> &parts = Parts();
    parts.push_back(&part);
    std::stable_sort(parts.begin(), parts.end(),
                     [](const CSettingsPart *a, const CSettingsPart *b) { return a->Order() < b->Order(); });
}

std::vector<CSettingInfo> AllSettings()
{
    std::vector<CSettingInfo> infos;
    for (const CSettingsPart *pPart : SettingsParts()) pPart->Describe(infos);
    return infos;
}

// Clones each part, so changing the copy leaves the source alone. Without the self check, clear()
// would empty the very map to be copied.
CFaceSettings &CFaceSettings::operator=(const CFaceSettings &other)
{
    if (this == &other) return *this;
    m_parts.clear();
    for (const auto &part : other.m_parts) m_parts.emplace(part.first, part.second->Clone());
    return *this;
}

}  // namespace vsagw
