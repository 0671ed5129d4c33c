/*
 * Finds a built-in page file by its request path and picks a content type from the name's ending,
 * both by scanning a fixed table in order.
 */
#include "webfiles.h"

#include <cstring>

namespace vsagw {

const char *const kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; "
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'";

namespace {

struct CTypeByExtension {
    const char *szExtension;
    const char *szType;
};

const CTypeByExtension kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
};

bool EndsWith(const std::string &strText, const char *szEnd)
{
    const size_t nEnd = std::strlen(szEnd);
    // The size check comes first: for a name shorter than the ending the subtraction would wrap
    // and compare would throw.
    return strText.size() >= nEnd && strText.compare(strText.size() - nEnd, nEnd, szEnd) == 0;
}

}  // namespace

const char *ContentTypeFor(const std::string &strName)
{
    for (const CTypeByExtension &type : kTypes)
        if (EndsWith(strName, type.szExtension)) return type.szType;
    // Case counts, so "A.PNG" ends up here too.
    return "application/octet-stream";
}

const CWebFile *FindWebFile(const std::string &strPath)
{
    if (strPath.empty() || strPath[0] != '/') return nullptr;
    // The leading slash goes and the rest must match whole: "/app.js?x" looks for "app.js?x", not
    // "app.js".
    const std::string strName = strPath == "/" ? "index.html" : strPath.substr(1);
    // Only the flat names in the table can match, so no path can leave it.
    for (const CWebFile *pFile = WebFiles(); pFile->szName != nullptr; ++pFile)
        if (strName == pFile->szName) return pFile;
    return nullptr;
}

}  // namespace vsagw
