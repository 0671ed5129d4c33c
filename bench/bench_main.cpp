// Runs every benchmark and prints one table: our rate, the rate of what it is
// compared with, the ratio, the target and the heap allocations per call.
// Google Benchmark's own flags work as usual (--benchmark_filter,
// --benchmark_min_time); --vsa_details adds its console report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "allocount.h"
#include "benchrows.h"

namespace {

// Every repetition of one benchmark.
struct Result {
    std::vector<double> adRates;
    // Kept as totals, not ratios, so repetitions of different length add up correctly.
    double dAllocs = 0.0;  // over all repetitions
    double dCalls = 0.0;
    // One failed repetition marks the whole benchmark as failed.
    bool bError = false;

    // The fastest repetition. On a shared machine other work only ever
    // slows a run down, so this is the figure least disturbed by it.
    double Best() const { return adRates.empty() ? 0.0 : *std::max_element(adRates.begin(), adRates.end()); }
    double Median() const
    {
        if (adRates.empty()) {
            return 0.0;
        }
        std::vector<double> sorted = adRates;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        // An even number of repetitions has no middle one, so the two nearest are averaged: 1, 2,
        // 4, 9 gives 3.
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    }
};

// Files each repetition's rate and allocation count under the benchmark's name.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    // A null pEcho means no console report. The pointer is not owned, so the echoed reporter must
    // outlive this one.
    explicit TableReporter(benchmark::BenchmarkReporter *pEcho) : m_pEcho(pEcho) {}
    bool ReportContext(const Context &context) override
    {
        // A false here would make the library skip the benchmarks, so the answer without an echo
        // has to be true.
        return m_pEcho == nullptr || m_pEcho->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                continue;  // the table makes its own from the repetitions
            }
            // The first repetition creates the entry and later ones add to it.
            Result &r = m_results[BaseName(run)];
            r.bError = r.bError || run.error_occurred;
            auto find = [&](const char *szName) {
                auto it = run.counters.find(szName);
                // A counter the run does not carry reads as 0.
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            r.adRates.push_back(find("items_per_second"));
            const double dCalls = find("calls");
            // The codec benchmarks report allocations per call and the send benchmarks per frame.
            // A run has only one of the two and the other reads 0, so the larger is the right one.
            // Multiplying by the calls restores the total: 0.004 per frame over 250 frames is 1
            // allocation.
            r.dAllocs += std::max(find("allocs_per_call"), find("allocs_per_frame")) * dCalls;
            r.dCalls += dCalls;
        }
        // The echo gets the full list, aggregates included.
        if (m_pEcho != nullptr) {
            m_pEcho->ReportRuns(runs);
        }
    }
    void Finalize() override
    {
        if (m_pEcho != nullptr) {
            m_pEcho->Finalize();
        }
    }
    const Result *Find(const std::string &strName) const
    {
        auto it = m_results.find(strName);
        return it == m_results.end() ? nullptr : &it->second;
    }

private:
    // The registered name, without what the options append.
    static std::string BaseName(const Run &run)
    {
        // UseRealTime makes the library add a suffix to the full name. The function name lacks it,
        // so the result is still found under the name stored in the BenchRow, such as send/ours.
        std::string strName = run.run_name.function_name;
        if (!run.run_name.args.empty()) {
            strName += "/" + run.run_name.args;
        }
        return strName;
    }

    benchmark::BenchmarkReporter *m_pEcho;
    std::map<std::string, Result> m_results;
};

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 10, "model name") == 0) {
            size_t nColon = strLine.find(':');
            if (nColon != std::string::npos) {
                // Skips the colon and the space after it.
                return strLine.substr(nColon + 2);
            }
        }
    }
    return "unknown CPU";
}

std::string Format(const char *szFormat, double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, szFormat, d);
    return buf;
}

// Gives the total beside the number of calls, because a few allocations in a million calls would
// vanish in a rounded average.
std::string Allocs(const Result &r, const std::string &strCounted)
{
    if (!AllocCountingActive()) {
        return "not counted";
    }
    return Format("%.0f", r.dAllocs) + " in " + Format("%.0f", r.dCalls) + " " + strCounted;
}

// The counter must see an allocation that certainly happens, or its zeros
// mean nothing.
std::string AllocationCheck()
{
    if (!AllocCountingActive()) {
        return "Heap allocations were not counted in this build.";
    }
    const uint64_t nBefore = AllocCountThisThread();
    // Two allocations are expected: the vector object and its storage for 16 ints.
    std::vector<int> *pProbe = new std::vector<int>(16);
    // Without this the compiler may remove the unused new and delete as a pair, and the probe
    // would count nothing.
    benchmark::DoNotOptimize(pProbe);
    const uint64_t nCounted = AllocCountThisThread() - nBefore;
    delete pProbe;
    return "Heap allocations counted by replaced operator new and malloc on the calling thread (a probe of 2 "
           "allocations counted " +
           std::to_string(nCounted) + ").";
}

void PrintTable(const std::vector<BenchRow> &rows, const TableReporter &reporter)
{
    std::printf("Machine: %s, %u logical CPUs\n\n", CpuModel().c_str(), std::thread::hardware_concurrency());
    std::printf(
        "| Work | ours | compared with | theirs | ours/theirs | of medians | target | met | heap allocations "
        "(ours) |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---|---|\n");
    int nMet = 0;
    int nMissed = 0;
    for (const BenchRow &row : rows) {
        const Result *pOurs = reporter.Find(row.strOurs);
        if (pOurs == nullptr) {
            continue;  // filtered out
        }
        const Result *pTheirs = row.strTheirs.empty() ? nullptr : reporter.Find(row.strTheirs);
        // dUnit scales the rate for display: with 1e3, 250000 frames per second print as 250.0.
        std::string strOurs = pOurs->bError ? "error" : Format("%.1f", pOurs->Best() / row.dUnit);
        std::string strTheirs = "-";
        std::string strRatio = "-";
        std::string strMedianRatio = "-";
        std::string strTarget = row.dTarget > 0 ? Format(">= %.1fx", row.dTarget) : "-";
        std::string strMet = "-";
        // A ratio needs results from both sides without an error, and the checks above zero
        // protect the two divisions. Otherwise the cells keep their dashes and the row enters
        // neither total.
        if (pTheirs != nullptr && !pTheirs->bError && pTheirs->Best() > 0 && pTheirs->Median() > 0 && !pOurs->bError) {
            const double dRatio = pOurs->Best() / pTheirs->Best();
            strTheirs = Format("%.1f", pTheirs->Best() / row.dUnit);
            strRatio = Format("%.2fx", dRatio);
            strMedianRatio = Format("%.2fx", pOurs->Median() / pTheirs->Median());
            if (row.dTarget > 0) {
                // Judged on the unrounded ratio, so 2.996 against a target of 3.0 prints as 3.00x
                // and still misses.
                const bool bMet = dRatio >= row.dTarget;
                strMet = bMet ? "yes" : "NO";
                (bMet ? nMet : nMissed)++;
            }
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.strWork.c_str(), strOurs.c_str(),
                    row.strTheirs.empty() ? "-" : row.strTheirsLabel.c_str(), strTheirs.c_str(), strRatio.c_str(),
                    strMedianRatio.c_str(), strTarget.c_str(), strMet.c_str(), Allocs(*pOurs, row.strCounted).c_str());
    }
    std::printf("\nCodec rates in millions of samples per second, send rates in thousands of frames per second.\n");
    std::printf(
        "Rates are each benchmark's fastest repetition (other load on the machine only slows a run down); "
        "targets are judged on their ratio. The ratio of the median repetitions is beside it.\n");
    std::printf("%s\n", AllocationCheck().c_str());
    for (const std::string &strNote : CodecNotes()) {
        std::printf("%s\n", strNote.c_str());
    }
    std::printf("Targets met: %d, missed: %d.\n", nMet, nMissed);
}

}  // namespace

int main(int argc, char **argv)
{
    bool bDetails = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out of the arguments here, because the library does not know this flag and the
        // check below would reject it.
        if (std::strcmp(argv[i], "--vsa_details") == 0) {
            bDetails = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int nArgs = static_cast<int>(args.size());
    // Removes the flags it recognises and lowers nArgs to match, so whatever remains is unknown
    // and ends the program with status 1.
    benchmark::Initialize(&nArgs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) {
        return 1;
    }
    // The rows are filled while registering and read again after the run, which links each table
    // line to its results by name.
    std::vector<BenchRow> rows;
    RegisterCodecBenchmarks(rows);
    RegisterSendBenchmarks(rows);
    benchmark::ConsoleReporter console;
    // Declared after console, so it is destroyed first and never holds a dangling pointer to it.
    TableReporter reporter(bDetails ? &console : nullptr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable(rows, reporter);
    benchmark::Shutdown();
    return 0;
}
