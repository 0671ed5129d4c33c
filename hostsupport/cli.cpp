/*
 * Builds help text, sets up options and turns the outcome of a CLI11 parse into an exit status.
 * Two styles live here. Tools call InitApp first, which lets unknown arguments through the parser,
 * then ParseCommandLine, which finds them among the leftovers and refuses them with the nearest
 * known option. Services use ParseServiceCommandLine, which leaves the wording to CLI11 and
 * settles only the status. In both, -1 means carry on and anything else is the status to exit
 * with.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "secrets.h"

namespace vsatool {

namespace {

constexpr size_t kHelpColumn = 26;

// Levenshtein distance in a single row: after round i, row[j] is the cost of turning the first i
// characters of a into the first j of b.
size_t EditDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's row[j - 1], which the line above has already overwritten by
        // the time a substitution needs it.
        size_t nDiag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t nUp = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, nDiag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            nDiag = nUp;
        }
    }
    return row[b.size()];
}

// The known long option nearest to the unknown one, or empty when none is close.
std::string NearestOption(const CLI::App &app, const std::string &strArg)
{
    // Drops an attached value, so that "--rate=8000" is compared as "--rate".
    const std::string strName = strArg.substr(0, strArg.find('='));
    std::string strBest;
    // One above the largest distance accepted, since the test below is strict. The dashes count: a
    // 7-character "--volme" allows 2 edits, a 15-character name 5. On a tie the option registered
    // first wins.
    size_t nBest = std::max<size_t>(2, strName.size() / 3) + 1;
    for (const CLI::Option *pOpt : app.get_options()) {
        for (const std::string &strLong : pOpt->get_lnames()) {
            const size_t n = EditDistance(strName, "--" + strLong);
            if (n < nBest) {
                nBest = n;
                strBest = "--" + strLong;
            }
        }
    }
    return strBest;
}

}  // namespace

std::string ExitStatusText(bool bConnecting)
{
    std::string strText =
        "Exit status:\n"
        "  0   done\n"
        "  1   any other failure\n"
        "  2   bad command line\n"
        "  3   an input cannot be read\n";
    if (bConnecting) {
        strText +=
            "  4   the channel did not open, for another reason\n"
            "  5   sending failed (the connection broke or stalled)\n"
            "  6   the device's name does not resolve\n"
            "  7   connection refused (or the network said no)\n"
            "  28  no answer within the time-out\n"
            "  67  the device refused the login or closed the\n"
            "      connection (wrong user ID or password, or busy)\n";
    }
    strText += "  130 interrupted (SIGINT or SIGTERM)\n";
    return strText;
}

void InitApp(CLI::App &app, const char *szTool, const std::string &strVersion, const std::string &strFooter)
{
    app.name(szTool);
    app.get_formatter()->column_width(kHelpColumn);
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(szTool) + " " + strVersion, "print the version and exit");
    // Unknown arguments are collected and refused with a suggestion instead of CLI11's message.
    app.allow_extras();
    if (!strFooter.empty()) app.footer(strFooter);
}

void RefusePasswordOption(CLI::App &app)
{
    // The throw surfaces as a ParseError, so ParseCommandLine prints it and returns kExitUsage.
    // The empty group keeps the option out of the help.
    app.add_option_function<std::string>(
           "--password",
           [](const std::string &) {
               throw CLI::ValidationError("--password", std::string("passwords are not taken on the command line; "
                                                                    "use --password-file or ") +
                                                            kPasswordEnv);
           })
        ->group("");
}

namespace {

// An unknown option or a stray argument, reported before anything else the
// parser found (a missing required option usually follows from it).
bool ReportExtras(const CLI::App &app, const char *szTool)
{
    const std::vector<std::string> extras = app.remaining();
    if (extras.empty()) return false;
    const std::string &strArg = extras.front();
    // A lone "-" counts as a stray argument, not an option.
    if (strArg.size() > 1 && strArg[0] == '-') {
        const std::string strNear = NearestOption(app, strArg);
        std::fprintf(stderr, "%s: unknown option %s%s (see --help)\n", szTool, strArg.c_str(),
                     strNear.empty() ? "" : ("; did you mean " + strNear + "?").c_str());
    } else {
        std::fprintf(stderr, "%s: unexpected argument %s (see --help)\n", szTool, strArg.c_str());
    }
    return true;
}

}  // namespace

int ParseCommandLine(CLI::App &app, const char *szTool, int argc, char **argv)
{
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must come first or
    // --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::CallForVersion &e) {
        std::printf("%s\n", e.what());
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        if (!ReportExtras(app, szTool)) std::fprintf(stderr, "%s: %s (see --help)\n", szTool, e.what());
        return kExitUsage;
    }
    // A parse that succeeded may still have left extras behind.
    return ReportExtras(app, szTool) ? kExitUsage : -1;
}

std::string ProjectVersion()
{
    return VSA_PROJECT_VERSION;
}

int ParseServiceCommandLine(CLI::App &app, const std::string &strVersion, int argc, char **argv)
{
    // The name is read here, so the app must already have it.
    app.set_version_flag("--version", app.get_name() + " " + strVersion);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &success) {
        return app.exit(success);
    } catch (const CLI::ParseError &error) {
        // Called for its message only; CLI11's own error code is dropped in favour of kExitUsage.
        app.exit(error);
        return kExitUsage;
    }
    return -1;
}

}  // namespace vsatool
