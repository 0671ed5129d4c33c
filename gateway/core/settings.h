// Settings declared once: each part of the gateway (the core, each face) lists
// its keys in one table of CSetting rows: key, type, limits, default, the
// field it fills, whether a reload applies it, and its line of documentation.
// One reader walks the tables, a reload compares through them, and the
// configuration reference is checked against them.
#ifndef GATEWAY_SETTINGS_H
#define GATEWAY_SETTINGS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <toml++/toml.h>
#include <typeindex>
#include <vector>

namespace vsagw {

struct CGatewayConfig;
class CConfigReader;

enum class SettingKind {
    Integer,  // a whole number within the limits
    Number,   // a number, whole or not, within the limits
    Text,     // a non-empty string, checked by pValid when it has one
    Path,     // a file name, resolved against the configuration's folder
    Secret,   // a file name; the field gets the file's first line
    List,     // an array of strings, each checked by pValid
    Parsed,   // a string that pParse turns into its fields (and the default too)
    Custom,   // read by pRead; only in the tables of [[...]] arrays
};

enum class SettingReload {
    Applies,  // a reload puts the new value in force
    Restart,  // a reload keeps the running value and names the key in restart_needed
};

// One row of a part's table. Made by the functions below, not by hand.
template <class T>
struct CSetting {
    const char *szKey;
    SettingKind eKind;
    SettingReload eReload;
    const char *szDoc;
    bool bRequired = false;
    bool bAnyText = false;  // Parsed: pParse sees any value, empty or not a string
    double dMin = 0;
    double dMax = 0;
    double dDefault = 0;         // Integer, Number
    const char *szDefault = "";  // Text, Path, Parsed
    uint32_t T::*pInteger = nullptr;
    double T::*pNumber = nullptr;
    std::string T::*pText = nullptr;  // Text, Path, Secret
    bool T::*pPresent = nullptr;      // Secret: a file was given
    std::vector<std::string> T::*pList = nullptr;
    bool (*pValid)(const std::string &) = nullptr;
    const char *szInvalid = nullptr;  // Text: the reason; List: what each entry must be; Secret: an empty file's reason
    bool (*pParse)(const std::string *pText, T &values, std::string &strReason) = nullptr;  // pText null: not a string
    bool (*pRead)(CConfigReader &reader, const toml::node &node, T &values) = nullptr;
    bool (*pSame)(const T &a, const T &b) = nullptr;  // Parsed, Custom: the fields it fills
    void (*pKeep)(const T &from, T &to) = nullptr;
    const char *szType = nullptr;      // Custom: its type in the reference
    const char *szFileKind = nullptr;  // Secret: what the file is called when it cannot be read ("token")
};

// The fields a Parsed or Custom setting fills, for a reload's comparison.
template <auto... pFields>
struct CFields {
    template <class T>
    static bool Same(const T &a, const T &b)
    {
        return ((a.*pFields == b.*pFields) && ...);
    }
    template <class T>
    static void Keep(const T &from, T &to)
    {
        ((to.*pFields = from.*pFields), ...);
    }
};

template <class T>
constexpr CSetting<T> IntegerSetting(const char *szKey, uint32_t T::*pField, long long nMin, long long nMax,
                                     long long nDefault, SettingReload eReload, const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::Integer, eReload, szDoc};
    s.dMin = static_cast<double>(nMin);
    s.dMax = static_cast<double>(nMax);
    s.dDefault = static_cast<double>(nDefault);
    s.pInteger = pField;
    return s;
}

template <class T>
constexpr CSetting<T> NumberSetting(const char *szKey, double T::*pField, double dMin, double dMax, double dDefault,
                                    SettingReload eReload, const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::Number, eReload, szDoc};
    s.dMin = dMin;
    s.dMax = dMax;
    s.dDefault = dDefault;
    s.pNumber = pField;
    return s;
}

// pValid and szInvalid (the whole reason) are optional.
template <class T>
constexpr CSetting<T> TextSetting(const char *szKey, std::string T::*pField, const char *szDefault,
                                  SettingReload eReload, const char *szDoc,
                                  bool (*pValid)(const std::string &) = nullptr, const char *szInvalid = nullptr)
{
    CSetting<T> s{szKey, SettingKind::Text, eReload, szDoc};
    s.szDefault = szDefault;
    s.pText = pField;
    s.pValid = pValid;
    s.szInvalid = szInvalid;
    return s;
}

template <class T>
constexpr CSetting<T> PathSetting(const char *szKey, std::string T::*pField, SettingReload eReload, const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::Path, eReload, szDoc};
    s.pText = pField;
    return s;
}

// szEmpty: the reason when the file's first line is empty; null: allowed.
// szFileKind names the file in "cannot read the KIND file PATH: REASON".
template <class T>
constexpr CSetting<T> SecretSetting(const char *szKey, std::string T::*pField, bool T::*pPresent, SettingReload eReload,
                                    const char *szDoc, const char *szEmpty = nullptr,
                                    const char *szFileKind = "password")
{
    CSetting<T> s{szKey, SettingKind::Secret, eReload, szDoc};
    s.pText = pField;
    s.pPresent = pPresent;
    s.szInvalid = szEmpty;
    s.szFileKind = szFileKind;
    return s;
}

template <class T>
constexpr CSetting<T> ListSetting(const char *szKey, std::vector<std::string> T::*pField,
                                  bool (*pValid)(const std::string &), const char *szWhat, SettingReload eReload,
                                  const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::List, eReload, szDoc};
    s.pList = pField;
    s.pValid = pValid;
    s.szInvalid = szWhat;
    return s;
}

template <class T, class Fields>
constexpr CSetting<T> ParsedSetting(const char *szKey, bool (*pParse)(const std::string *, T &, std::string &),
                                    const char *szDefault, SettingReload eReload, const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::Parsed, eReload, szDoc};
    s.pParse = pParse;
    s.szDefault = szDefault;
    s.pSame = &Fields::template Same<T>;
    s.pKeep = &Fields::template Keep<T>;
    return s;
}

template <class T, class Fields>
constexpr CSetting<T> CustomSetting(const char *szKey, const char *szType,
                                    bool (*pRead)(CConfigReader &, const toml::node &, T &), const char *szDoc)
{
    CSetting<T> s{szKey, SettingKind::Custom, SettingReload::Applies, szDoc};
    s.szType = szType;
    s.pRead = pRead;
    s.pSame = &Fields::template Same<T>;
    s.pKeep = &Fields::template Keep<T>;
    return s;
}

template <class T>
constexpr CSetting<T> Required(CSetting<T> s)
{
    s.bRequired = true;
    return s;
}

template <class T>
constexpr CSetting<T> AnyText(CSetting<T> s)
{
    s.bAnyText = true;
    return s;
}

// A part's table: its rows and where they sit in the file.
template <class T>
struct CSettingsTable {
    const char *szSection;  // "gateway", "device", ...
    bool bArray;            // [[section]]
    const CSetting<T> *pRows;
    size_t nRows;
    const CSetting<T> *begin() const { return pRows; }
    const CSetting<T> *end() const { return pRows + nRows; }
};

template <class T, size_t N>
constexpr CSettingsTable<T> SettingsTable(const char *szSection, bool bArray, const CSetting<T> (&rows)[N])
{
    return {szSection, bArray, rows, N};
}

// Reads values, turning every problem into "FILE:LINE: reason".
class CConfigReader {
public:
    CConfigReader(const std::string &strPath, std::string &strError) : m_strPath(strPath), m_strError(strError) {}

    bool Fail(const toml::source_region &where, const std::string &strReason);
    bool FailAt(const toml::node &node, const std::string &strReason) { return Fail(node.source(), strReason); }
    // Relative to the configuration's folder.
    std::string Resolve(const std::string &strFile) const;
    // The node's string, or a failure "KEY must be a non-empty string".
    bool NonEmptyText(const toml::node &node, const char *szKey, std::string &strValue);

    // Each row of the table from table; a missing key keeps its value.
    template <class T>
    bool Read(const CSettingsTable<T> &rows, const toml::table &table, T &values)
    {
        for (const CSetting<T> &row : rows)
            if (!ReadRow(row, table, values)) return false;
        return true;
    }

    // Each table of an array of tables, unknown keys refused; pAdd checks one
    // against those before it and keeps it.
    template <class T, class Add>
    bool ReadArray(const CSettingsTable<T> &rows, const toml::node &node, Add add)
    {
        const std::string strSection = rows.szSection;
        const toml::array *pArray = node.as_array();
        if (pArray == nullptr) return FailAt(node, strSection + " must be an array of tables: [[" + strSection + "]]");
        for (const toml::node &item : *pArray) {
            const toml::table *pTable = item.as_table();
            if (pTable == nullptr) return FailAt(item, "each [[" + strSection + "]] must be a table");
            if (!OnlyKnownKeys(*pTable, KeysOf(rows), "[[" + strSection + "]]")) return false;
            T values{};
            if (!Read(rows, *pTable, values) || !add(values, *pTable)) return false;
        }
        return true;
    }

    bool OnlyKnownKeys(const toml::table &table, const std::vector<std::string> &keys, const std::string &strWhere);

private:
    // What the reader needs of a row, its fields as offsets from the values.
    struct CRow {
        const char *szKey;
        SettingKind eKind;
        bool bRequired;
        double dMin, dMax;
        bool (*pValid)(const std::string &);
        const char *szInvalid;
        const char *szFileKind;
    };
    template <class T>
    static CRow Untyped(const CSetting<T> &row)
    {
        return {row.szKey, row.eKind, row.bRequired, row.dMin, row.dMax, row.pValid, row.szInvalid, row.szFileKind};
    }
    template <class T>
    bool ReadRow(const CSetting<T> &row, const toml::table &table, T &values);
    bool ReadInteger(const CRow &row, const toml::node &node, uint32_t &nValue);
    bool ReadNumber(const CRow &row, const toml::node &node, double &dValue);
    bool ReadText(const CRow &row, const toml::node &node, std::string &strValue);
    bool ReadSecret(const CRow &row, const toml::node &node, std::string &strSecret);
    bool ReadList(const CRow &row, const toml::node &node, std::vector<std::string> &values);

    const std::string &m_strPath;
    std::string &m_strError;
};

template <class T>
std::vector<std::string> KeysOf(const CSettingsTable<T> &rows)
{
    std::vector<std::string> keys;
    for (const CSetting<T> &row : rows) keys.push_back(row.szKey);
    return keys;
}

template <class T>
bool CConfigReader::ReadRow(const CSetting<T> &row, const toml::table &table, T &values)
{
    const toml::node *pNode = table.get(row.szKey);
    if (pNode == nullptr) return row.bRequired ? Fail(table.source(), std::string(row.szKey) + " is required") : true;
    const CRow info = Untyped(row);
    switch (row.eKind) {
    case SettingKind::Integer:
        return ReadInteger(info, *pNode, values.*row.pInteger);
    case SettingKind::Number:
        return ReadNumber(info, *pNode, values.*row.pNumber);
    case SettingKind::Text:
        return ReadText(info, *pNode, values.*row.pText);
    case SettingKind::Path:
        if (!ReadText(info, *pNode, values.*row.pText)) return false;
        values.*row.pText = Resolve(values.*row.pText);
        return true;
    case SettingKind::Secret:
        if (!ReadSecret(info, *pNode, values.*row.pText)) return false;
        if (row.pPresent != nullptr) values.*row.pPresent = true;
        return true;
    case SettingKind::List:
        return ReadList(info, *pNode, values.*row.pList);
    case SettingKind::Parsed: {
        std::string strText;
        if (!row.bAnyText && !NonEmptyText(*pNode, row.szKey, strText)) return false;
        const auto text = pNode->value_exact<std::string>();
        std::string strReason;
        return row.pParse(text ? &*text : nullptr, values, strReason) || FailAt(*pNode, strReason);
    }
    case SettingKind::Custom:
        return row.pRead(*this, *pNode, values);
    }
    return true;
}

// Every row's default, and the fields of the rows without one cleared.
template <class T>
void ApplyDefaults(const CSettingsTable<T> &rows, T &values)
{
    for (const CSetting<T> &row : rows) {
        switch (row.eKind) {
        case SettingKind::Integer:
            values.*row.pInteger = static_cast<uint32_t>(row.dDefault);
            break;
        case SettingKind::Number:
            values.*row.pNumber = row.dDefault;
            break;
        case SettingKind::Text:
        case SettingKind::Path:
            values.*row.pText = row.szDefault;
            break;
        case SettingKind::Secret:
            values.*row.pText = std::string();
            if (row.pPresent != nullptr) values.*row.pPresent = false;
            break;
        case SettingKind::List:
            (values.*row.pList).clear();
            break;
        case SettingKind::Parsed: {
            const std::string strDefault = row.szDefault;
            std::string strReason;
            row.pParse(&strDefault, values, strReason);
            break;
        }
        case SettingKind::Custom:
            break;
        }
    }
}

template <class T>
bool SameSetting(const CSetting<T> &row, const T &a, const T &b)
{
    switch (row.eKind) {
    case SettingKind::Integer:
        return a.*row.pInteger == b.*row.pInteger;
    case SettingKind::Number:
        return a.*row.pNumber == b.*row.pNumber;
    case SettingKind::Text:
    case SettingKind::Path:
        return a.*row.pText == b.*row.pText;
    case SettingKind::Secret:
        return a.*row.pText == b.*row.pText && (row.pPresent == nullptr || a.*row.pPresent == b.*row.pPresent);
    case SettingKind::List:
        return a.*row.pList == b.*row.pList;
    case SettingKind::Parsed:
    case SettingKind::Custom:
        return row.pSame(a, b);
    }
    return true;
}

template <class T>
void KeepSetting(const CSetting<T> &row, const T &from, T &to)
{
    switch (row.eKind) {
    case SettingKind::Integer:
        to.*row.pInteger = from.*row.pInteger;
        break;
    case SettingKind::Number:
        to.*row.pNumber = from.*row.pNumber;
        break;
    case SettingKind::Text:
    case SettingKind::Path:
        to.*row.pText = from.*row.pText;
        break;
    case SettingKind::Secret:
        to.*row.pText = from.*row.pText;
        if (row.pPresent != nullptr) to.*row.pPresent = from.*row.pPresent;
        break;
    case SettingKind::List:
        to.*row.pList = from.*row.pList;
        break;
    case SettingKind::Parsed:
    case SettingKind::Custom:
        row.pKeep(from, to);
        break;
    }
}

// Every row the same in a and b.
template <class T>
bool SameSettings(const CSettingsTable<T> &rows, const T &a, const T &b)
{
    for (const CSetting<T> &row : rows)
        if (!SameSetting(row, a, b)) return false;
    return true;
}

template <class T>
bool SameSettingLists(const CSettingsTable<T> &rows, const std::vector<T> &a, const std::vector<T> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameSettings(rows, a[i], b[i])) return false;
    return true;
}

// The rows a reload leaves to a restart: the running value goes into next,
// and the key into restartNeeded (once) when the file asked for another.
void NoteRestart(const std::string &strKey, std::vector<std::string> &restartNeeded);

template <class T>
void KeepRestartOnly(const CSettingsTable<T> &rows, const T &running, T &next, std::vector<std::string> &restartNeeded)
{
    for (const CSetting<T> &row : rows) {
        if (row.eReload != SettingReload::Restart) continue;
        if (!SameSetting(row, running, next)) NoteRestart(row.szKey, restartNeeded);
        KeepSetting(row, running, next);
    }
}

// A row as the configuration reference shows it.
struct CSettingInfo {
    std::string strSection;  // "gateway", "[device]" for an array of tables
    std::string strKey;
    std::string strType;
    std::string strLimits;   // "3000 to 30000"; empty when there are none
    std::string strDefault;  // empty: none (or required)
    bool bRequired = false;
    bool bRestart = false;
    std::string strDoc;
};

std::string SettingNumberText(double dValue);

template <class T>
void DescribeSettings(const CSettingsTable<T> &rows, std::vector<CSettingInfo> &infos)
{
    static const char *const kTypes[] = {"integer", "number", "string", "path", "file", "array of strings", "string"};
    for (const CSetting<T> &row : rows) {
        CSettingInfo info;
        info.strSection = rows.bArray ? "[" + std::string(rows.szSection) + "]" : rows.szSection;
        info.strKey = row.szKey;
        info.strType = row.eKind == SettingKind::Custom ? row.szType : kTypes[static_cast<int>(row.eKind)];
        const bool bNumeric = row.eKind == SettingKind::Integer || row.eKind == SettingKind::Number;
        if (bNumeric) info.strLimits = SettingNumberText(row.dMin) + " to " + SettingNumberText(row.dMax);
        if (bNumeric && !row.bRequired) info.strDefault = SettingNumberText(row.dDefault);
        if (!bNumeric) info.strDefault = row.szDefault;
        info.bRequired = row.bRequired;
        info.bRestart = row.eReload == SettingReload::Restart;
        info.strDoc = row.szDoc;
        infos.push_back(std::move(info));
    }
}

// One part's settings as the file reader and a reload see them. A part
// registers one of these (CRegisterSettings) in the file that holds its table
// and its accessor (HttpOf, MqttOf), so a program that uses a face's
// settings links its rows too.
class CSettingsPart {
public:
    virtual ~CSettingsPart() = default;
    // Its place among the parts: the reader goes through them in this order.
    virtual int Order() const = 0;
    // Its rows, for unknown keys and the reference.
    virtual void Describe(std::vector<CSettingInfo> &infos) const = 0;
    // Reads its part of the file; the parts before it are read already.
    virtual bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const = 0;
    // What a reload leaves to a restart: see KeepRestartOnly.
    virtual void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                             std::vector<std::string> &restartNeeded) const = 0;
    // A rule the whole configuration must keep, at the start and at a reload.
    virtual bool Allowed(const CGatewayConfig &config, std::string &strError) const;
};

// The parts registered, in their order.
const std::vector<const CSettingsPart *> &SettingsParts();

struct CRegisterSettings {
    explicit CRegisterSettings(const CSettingsPart &part);
};

// Every registered row, in the parts' order.
std::vector<CSettingInfo> AllSettings();

// What a face reads of the file, carried by the core without knowing it: a
// face reaches its own with Get and Edit.
class CFaceSettings {
public:
    CFaceSettings() = default;
    CFaceSettings(const CFaceSettings &other) { *this = other; }
    CFaceSettings &operator=(const CFaceSettings &other);
    CFaceSettings(CFaceSettings &&) = default;
    CFaceSettings &operator=(CFaceSettings &&) = default;

    // Its defaults when the file has not been read into this one.
    template <class T>
    const T &Get() const
    {
        const auto it = m_parts.find(std::type_index(typeid(T)));
        if (it == m_parts.end()) {
            static const T kDefaults;
            return kDefaults;
        }
        return static_cast<const CValues<T> &>(*it->second).values;
    }

    template <class T>
    T &Edit()
    {
        std::unique_ptr<CAny> &pPart = m_parts[std::type_index(typeid(T))];
        if (!pPart) pPart = std::make_unique<CValues<T>>();
        return static_cast<CValues<T> &>(*pPart).values;
    }

private:
    struct CAny {
        virtual ~CAny() = default;
        virtual std::unique_ptr<CAny> Clone() const = 0;
    };
    template <class T>
    struct CValues final : CAny {
        T values;
        std::unique_ptr<CAny> Clone() const override { return std::make_unique<CValues>(*this); }
    };
    std::map<std::type_index, std::unique_ptr<CAny>> m_parts;
};

}  // namespace vsagw

#endif  // GATEWAY_SETTINGS_H
