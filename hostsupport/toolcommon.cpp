/*
 * Sets up and parses a tool's command line, obtains and compares secrets, and converts and reads
 * raw bytes. InitApp must run before ParseCommandLine, because it makes the parser collect unknown
 * arguments, which ReportExtras then turns into an error with a suggestion from NearestOption. The
 * remaining helpers keep no state between calls, except that IgnoreBrokenPipe changes signal
 * handling for the whole process.
 */
#include "toolcommon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <signal.h>
#include <unistd.h>

namespace vsatool {

namespace {

constexpr size_t kHelpColumn = 26;

// Levenshtein distance kept in a single row: before step i, row[j] is the cost of turning the
// first i-1 characters of a into the first j of b. nDiag saves the upper-left value that the
// previous column overwrote. "--prot" against "--port" gives 2, since a swap counts as two
// substitutions.
size_t EditDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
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
    // Drops an attached value, so "--prot=80" is compared as "--prot".
    const std::string strName = strArg.substr(0, strArg.find('='));
    std::string strBest;
    // One more than the largest distance accepted, as the test below is strict: 6 characters allow
    // 2 edits, 12 allow 4. On a tie the option found first stays.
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

// The text is written by hand, so a change to ExitStatus has to be repeated here.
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

// Registers the option so that its use ends in a specific message: the callback throws a
// ParseError type, which ParseCommandLine prints before returning kExitUsage. The message leaves
// out the value given, and the empty group hides the option from --help.
void RefusePasswordOption(CLI::App &app)
{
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
    // A lone "-" counts as a stray argument, not as an option.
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

// The help and version exceptions derive from ParseError, so their handlers must come first or
// both requests would end as usage errors.
int ParseCommandLine(CLI::App &app, const char *szTool, int argc, char **argv)
{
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
    // With extras allowed, parse succeeds despite unknown arguments, so they are checked for here
    // as well.
    return ReportExtras(app, szTool) ? kExitUsage : -1;
}

std::string ProjectVersion()
{
    return VSA_PROJECT_VERSION;
}

// A named file takes precedence outright: if its first line is empty, the secret is empty and the
// environment is not consulted. An unset variable also yields an empty secret with true, so
// callers must test for that themselves.
bool ReadSecret(const std::string &strFile, const char *szEnv, std::string &strSecret, std::string &strError)
{
    strSecret.clear();
    if (!strFile.empty()) {
        std::ifstream in(strFile, std::ios::binary);
        if (!in) {
            strError = "cannot read the password file " + strFile + ": " + std::strerror(errno);
            return false;
        }
        std::getline(in, strSecret);
        // getline removes only the "\n", so a file with CRLF line ends would otherwise leave "\r"
        // in the secret.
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
    // Seeded with the length difference because the shorter text is padded with zeros below;
    // without it, a text and the same text plus a NUL byte would compare equal. Bits are only ever
    // added to diff, so a mismatch cannot be undone.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (ca ^ cb));
    }
    return diff == 0;
}

// Shifts make the byte order independent of the host's. pBytes needs room for 2 * nCount bytes; -2
// is 0xFFFE and becomes FE FF.
void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes)
{
    for (size_t i = 0; i < nCount; ++i) {
        uint16_t u = static_cast<uint16_t>(pSamples[i]);
        pBytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
        pBytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

int16_t SampleFromBytes(const uint8_t *pBytes)
{
    return static_cast<int16_t>(static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8)));
}

bool IsTerminal(FILE *pStream)
{
    return isatty(fileno(pStream)) != 0;
}

long ReadSome(int nFd, uint8_t *pBuffer, size_t nMax)
{
    return static_cast<long>(read(nFd, pBuffer, nMax));
}

// Loops because one read on a pipe or socket may return less than asked. An error or interrupting
// signal ends it just as the end of input does, so a short count does not tell them apart.
size_t ReadUpTo(int nFd, uint8_t *pBuffer, size_t nWant)
{
    size_t nGot = 0;
    while (nGot < nWant) {
        const long n = ReadSome(nFd, pBuffer + nGot, nWant - nGot);
        if (n <= 0) break;
        nGot += static_cast<size_t>(n);
    }
    return nGot;
}

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

// The clock is steady, so setting the system time does not distort the result.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace vsatool
