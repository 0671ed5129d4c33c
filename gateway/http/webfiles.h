// The page's files, compiled in from gateway/http/web at build time.
#ifndef GATEWAY_WEBFILES_H
#define GATEWAY_WEBFILES_H

#include <cstddef>
#include <string>

namespace vsagw {

struct CWebFile {
    const char *szName;
    const unsigned char *pData;
    size_t nSize;
};

// The table, ended by a null name (generated).
const CWebFile *WebFiles();

// The file a request path names ("/" is index.html), or null.
const CWebFile *FindWebFile(const std::string &strPath);

// The content type for a file name by its extension.
const char *ContentTypeFor(const std::string &strName);

// Headers that go with every page file.
extern const char *const kContentSecurityPolicy;

}  // namespace vsagw

#endif  // GATEWAY_WEBFILES_H
