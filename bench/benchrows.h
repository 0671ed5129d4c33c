// What the benchmarks share: the test signal, the names under which results
// are filed, and the rows of the summary table.
#ifndef BENCH_BENCHROWS_H
#define BENCH_BENCHROWS_H

#include <cstdint>
#include <string>
#include <vector>

// 10 s of a speech-like signal at 8 kHz, with room for one more frame.
const std::vector<int16_t> &BenchSignal();

// One line of the table: our benchmark, the one it is compared with (empty
// when there is none), and the lowest ratio ours / theirs aimed at (0: none).
struct BenchRow {
    std::string strWork;
    std::string strOurs;
    std::string strTheirs;
    std::string strTheirsLabel;
    double dTarget;
    double dUnit = 1e6;                // rates are shown in this many items per second
    std::string strCounted = "calls";  // what the allocation count is per
};

void RegisterCodecBenchmarks(std::vector<BenchRow> &rows);
void RegisterSendBenchmarks(std::vector<BenchRow> &rows);

// Lines printed under the table (checks that the compared work is the same).
std::vector<std::string> CodecNotes();

#endif  // BENCH_BENCHROWS_H
