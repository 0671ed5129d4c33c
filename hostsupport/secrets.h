// Secrets: where a password comes from, and comparing two without telling how
// much of them matched.
#ifndef HOSTSUPPORT_SECRETS_H
#define HOSTSUPPORT_SECRETS_H

#include <string>

namespace vsatool {

constexpr const char *kPasswordEnv = "VEXAN_PASSWORD";

// A password from the first line of a file, else from the environment variable,
// else empty. Returns false with an error text when the file cannot be read.
bool ReadSecret(const std::string &strFile, const char *szEnv, std::string &strSecret, std::string &strError);

// Compares two secrets in time independent of where they differ.
bool SecretEquals(const std::string &a, const std::string &b);

}  // namespace vsatool

#endif  // HOSTSUPPORT_SECRETS_H
