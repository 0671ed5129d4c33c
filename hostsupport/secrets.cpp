#include "secrets.h"

#include <algorithm>
#include <cstdlib>

#include "readfile.h"

namespace vsatool {

bool ReadSecret(const char *szKind, const std::string &strFile, const char *szEnv, std::string &strSecret,
                std::string &strError)
{
    strSecret.clear();
    if (!strFile.empty()) {
        if (!ReadWholeFile(szKind, strFile, kMaxSecretFileBytes, strSecret, strError)) return false;
        strSecret.resize(std::min(strSecret.find('\n'), strSecret.size()));
        if (!strSecret.empty() && strSecret.back() == '\r') strSecret.pop_back();
        return true;
    }
    const char *szValue = szEnv ? std::getenv(szEnv) : nullptr;
    if (szValue != nullptr) strSecret = szValue;
    return true;
}

bool SecretEquals(const std::string &a, const std::string &b)
{
    // Walk the longer one whole so the time says nothing about the contents.
    size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (ca ^ cb));
    }
    return diff == 0;
}

}  // namespace vsatool
