// Runs every benchmark and prints one table: our rate, the rate of what it is
// compared with, the ratio, the target and the heap allocations per call.
// Google Benchmark's own flags work as usual (--benchmark_filter,
// --benchmark_min_time); --vsa_details adds its console report.
#include <benchmark/benchmark.h>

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

struct Result {
    double dRate = 0.0;
    double dAllocs = 0.0;
    double dCalls = 0.0;
    bool bError = false;
};

// Files each run's rate and allocation count under the benchmark's name.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    explicit TableReporter(benchmark::BenchmarkReporter *pEcho) : m_pEcho(pEcho) {}
    bool ReportContext(const Context &context) override
    {
        return m_pEcho == nullptr || m_pEcho->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // With repetitions, the median stands for the benchmark.
            const bool bAggregate = run.run_type == Run::RT_Aggregate;
            if (bAggregate && run.aggregate_name != "median") {
                continue;
            }
            if (!bAggregate && run.repetitions > 1) {
                continue;
            }
            Result r;
            r.bError = run.error_occurred;
            auto find = [&](const char *szName) {
                auto it = run.counters.find(szName);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            r.dRate = find("items_per_second");
            r.dAllocs = std::max(find("allocs_per_call"), find("allocs_per_frame"));
            r.dCalls = find("calls");
            m_results[BaseName(run)] = r;
        }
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

std::string Allocs(const Result &r)
{
    if (!AllocCountingActive()) {
        return "not counted";
    }
    return Format("%.0f", r.dAllocs * r.dCalls) + " in " + Format("%.0f", r.dCalls) + " calls";
}

void PrintTable(const std::vector<BenchRow> &rows, const TableReporter &reporter)
{
    std::printf("Machine: %s, %u logical CPUs\n\n", CpuModel().c_str(), std::thread::hardware_concurrency());
    std::printf("| Work | ours | compared with | theirs | ours/theirs | target | met | heap allocations (ours) |\n");
    std::printf("|---|---:|---|---:|---:|---:|---|---|\n");
    int nMet = 0;
    int nMissed = 0;
    for (const BenchRow &row : rows) {
        const Result *pOurs = reporter.Find(row.strOurs);
        if (pOurs == nullptr) {
            continue;  // filtered out
        }
        const Result *pTheirs = row.strTheirs.empty() ? nullptr : reporter.Find(row.strTheirs);
        std::string strOurs = pOurs->bError ? "error" : Format("%.1f", pOurs->dRate / row.dUnit);
        std::string strTheirs = "-";
        std::string strRatio = "-";
        std::string strTarget = row.dTarget > 0 ? Format(">= %.1fx", row.dTarget) : "-";
        std::string strMet = "-";
        if (pTheirs != nullptr && !pTheirs->bError && pTheirs->dRate > 0 && !pOurs->bError) {
            const double dRatio = pOurs->dRate / pTheirs->dRate;
            strTheirs = Format("%.1f", pTheirs->dRate / row.dUnit);
            strRatio = Format("%.2fx", dRatio);
            if (row.dTarget > 0) {
                const bool bMet = dRatio >= row.dTarget;
                strMet = bMet ? "yes" : "NO";
                (bMet ? nMet : nMissed)++;
            }
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.strWork.c_str(), strOurs.c_str(),
                    row.strTheirs.empty() ? "-" : row.strTheirsLabel.c_str(), strTheirs.c_str(), strRatio.c_str(),
                    strTarget.c_str(), strMet.c_str(), Allocs(*pOurs).c_str());
    }
    std::printf("\nCodec rates in millions of samples per second, send rates in thousands of frames per second.\n");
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
        if (std::strcmp(argv[i], "--vsa_details") == 0) {
            bDetails = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int nArgs = static_cast<int>(args.size());
    benchmark::Initialize(&nArgs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) {
        return 1;
    }
    std::vector<BenchRow> rows;
    RegisterCodecBenchmarks(rows);
    RegisterSendBenchmarks(rows);
    benchmark::ConsoleReporter console;
    TableReporter reporter(bDetails ? &console : nullptr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable(rows, reporter);
    benchmark::Shutdown();
    return 0;
}
