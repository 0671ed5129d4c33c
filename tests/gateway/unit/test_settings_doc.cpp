// The configuration reference (docs/configuration.md) against the parts'
// tables: every key documented, nothing documented that no table has, and
// each documented row's type, default, limits and reload as the table says.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "config.h"
#include "httpconfig.h"
#include "mqttconfig.h"
#include "pagingconfig.h"
#include "upnpconfig.h"

using namespace vsagw;

namespace {

// The reference's row for a setting, up to its meaning.
std::string RowStart(const CSettingInfo &info)
{
    const std::string strDefault =
        info.bRequired ? "required" : (info.strDefault.empty() ? "none" : "`" + info.strDefault + "`");
    return "| `" + info.strKey + "` | " + info.strType + " | " + strDefault + " | " + info.strLimits + " | " +
           (info.bRestart ? "restart" : "applies") + " |";
}

// "## [gateway]" is "gateway", "## [[device]]" is "[device]", as CSettingInfo names them.
std::string SectionOfHeading(const std::string &strLine)
{
    const size_t nOpen = strLine.find('[');
    const size_t nClose = strLine.find(']');
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose < nOpen) return "";
    const bool bArray = strLine.compare(nOpen, 2, "[[") == 0;
    const std::string strName = strLine.substr(nOpen + (bArray ? 2 : 1), nClose - nOpen - (bArray ? 2 : 1));
    return bArray ? "[" + strName + "]" : strName;
}

// Section and key of each row "| `key` | ..." under a "## [section]" heading, with the row.
std::map<std::pair<std::string, std::string>, std::string> DocumentedRows(std::istream &in)
{
    std::map<std::pair<std::string, std::string>, std::string> rows;
    std::string strSection, strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("## ", 0) == 0) strSection = SectionOfHeading(strLine);
        if (strSection.empty() || strLine.rfind("| `", 0) != 0) continue;
        const size_t nEnd = strLine.find('`', 3);
        if (nEnd == std::string::npos) continue;
        rows[{strSection, strLine.substr(3, nEnd - 3)}] = strLine;
    }
    return rows;
}

TEST(SettingsTables, EachKeyOnceWithItsLine)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const CSettingInfo &info : AllSettings()) {
        EXPECT_TRUE(seen.insert({info.strSection, info.strKey}).second)
            << info.strSection << " " << info.strKey << " is declared by two rows";
        EXPECT_FALSE(info.strDoc.empty()) << info.strKey;
    }
    // The core's and every face's sections are all there.
    for (const char *szSection :
         {"gateway", "[device]", "[group]", "[token]", "mqtt", "upnp", "paging", "[paging.zone]"})
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto &key) { return key.first == szSection; }))
            << szSection;
}

TEST(SettingsTables, ReferenceMatchesThem)
{
    std::ifstream in(VSA_CONFIGURATION_MD);
    ASSERT_TRUE(in) << "cannot read " << VSA_CONFIGURATION_MD;
    std::map<std::pair<std::string, std::string>, std::string> documented = DocumentedRows(in);
    for (const CSettingInfo &info : AllSettings()) {
        const auto it = documented.find({info.strSection, info.strKey});
        if (it == documented.end()) {
            ADD_FAILURE() << "not in the reference, section " << info.strSection << ":\n"
                          << RowStart(info) << " " << info.strDoc << " |";
            continue;
        }
        EXPECT_EQ(it->second.rfind(RowStart(info), 0), 0u) << "the reference says\n"
                                                           << it->second << "\nthe table\n"
                                                           << RowStart(info);
        documented.erase(it);
    }
    for (const auto &row : documented)
        ADD_FAILURE() << "documented, but no table has it: " << row.first.first << " " << row.first.second;
}

}  // namespace
