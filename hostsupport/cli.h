// The command line: exit statuses the tools share, and the house style every
// program's command line is parsed in. The one place CLI11 is included from.
#ifndef HOSTSUPPORT_CLI_H
#define HOSTSUPPORT_CLI_H

#include <CLI/CLI.hpp>

#include <string>

namespace vsatool {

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

// The gateway's programs: --version says "NAME VERSION", and help and errors
// are CLI11's own. -1 to go on, 0 after --help or --version, kExitUsage on an error.
int ParseServiceCommandLine(CLI::App &app, const std::string &strVersion, int argc, char **argv);

}  // namespace vsatool

#endif  // HOSTSUPPORT_CLI_H
