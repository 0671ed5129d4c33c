// Pieces shared by the host tools and the gateway: exit statuses, the command line's house
// style, secrets, PCM bytes and the clock. Nothing here touches the library.
#ifndef HOSTSUPPORT_TOOLCOMMON_H
#define HOSTSUPPORT_TOOLCOMMON_H

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vsatool {

constexpr const char *kPasswordEnv = "VEXAN_PASSWORD";

// Exit statuses shared by the tools, so scripts can tell failures apart; the
// connection ones follow curl's numbers where curl has the same case.
enum ExitStatus {
    kExitOk = 0,
    kExitFailure = 1,       // any other failure, library result codes included
    kExitUsage = 2,         // bad command line
    kExitInput = 3,         // an input could not be read or converted
    kExitConnect = 4,       // the audio channel could not be opened for a reason not told apart below
    kExitSend = 5,          // the channel failed while sending
    kExitResolve = 6,       // the device's name does not resolve
    kExitRefused = 7,       // no TCP connection: refused, or the network said no
    kExitNoAnswer = 28,     // no answer within the time-out
    kExitLogin = 67,        // the device refused the login or closed the connection
    kExitInterrupted = 130  // SIGINT or SIGTERM
};

// The exit statuses as --help and the README list them, one per line.
std::string ExitStatusText(bool bConnecting);

// The house style of every tool's command line: --help (lines within 80
// columns), --version, FOOTER under the options. The version is the tool's
// name and the given version text.
void InitApp(CLI::App &app, const char *szTool, const std::string &strVersion, const std::string &strFooter);
// Refuses --password with a pointer to the safe ways.
void RefusePasswordOption(CLI::App &app);
// A number option within [nMin, nMax], its value called szType in the help.
template <typename T>
CLI::Option *AddNumber(CLI::App &app, const std::string &strName, T &value, const std::string &strWhat,
                       const char *szType, T nMin, T nMax)
{
    return app.add_option(strName, value, strWhat)->type_name(szType)->check(CLI::Range(nMin, nMax).description(""));
}
// Parses the command line: -1 to go on, else the status to exit with (0 after
// --help or --version). Errors are one line; an unknown option gets the
// nearest known one as a suggestion.
int ParseCommandLine(CLI::App &app, const char *szTool, int argc, char **argv);
// The project's version, for the tools that do not link the library.
std::string ProjectVersion();

// A password from the first line of a file, else from the environment variable,
// else empty. Returns false with an error text when the file cannot be read.
bool ReadSecret(const std::string &strFile, const char *szEnv, std::string &strSecret, std::string &strError);

// Compares two secrets in time independent of where they differ.
bool SecretEquals(const std::string &a, const std::string &b);

// Little-endian bytes of 16-bit samples, and back.
void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes);
int16_t SampleFromBytes(const uint8_t *pBytes);

bool IsTerminal(FILE *pStream);
// Reads what the descriptor has, up to nMax bytes: the count, 0 at its end,
// -1 on an error or when a signal arrived (the caller checks its flag).
long ReadSome(int nFd, uint8_t *pBuffer, size_t nMax);
// Reads until nWant bytes or the end: the count.
size_t ReadUpTo(int nFd, uint8_t *pBuffer, size_t nWant);
void IgnoreBrokenPipe();  // a closed socket is reported as a failed send, not a signal

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point start);

}  // namespace vsatool

#endif  // HOSTSUPPORT_TOOLCOMMON_H
