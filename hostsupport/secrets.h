// Secrets: where a password comes from, and comparing two without telling how
// much of them matched.
#ifndef HOSTSUPPORT_SECRETS_H
#define HOSTSUPPORT_SECRETS_H

#include <cstddef>
#include <string>

namespace vsatool {

constexpr const char *kPasswordEnv = "VEXAN_PASSWORD";

// The most of a secret's file that is read: a secret is one short line.
constexpr size_t kMaxSecretFileBytes = 65536;

// A secret from the first line of a file, else from the environment variable,
// else empty. Returns false with an error text when the file cannot be read,
// the file named by its kind ("password", "token").
bool ReadSecret(const char *szKind, const std::string &strFile, const char *szEnv, std::string &strSecret,
                std::string &strError);

// Compares two secrets in time independent of where they differ.
bool SecretEquals(const std::string &a, const std::string &b);

}  // namespace vsatool

#endif  // HOSTSUPPORT_SECRETS_H
