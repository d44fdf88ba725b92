// The model bench's figures as console tables, JSON and CSV, all written
// from one BenchReport so that the three carry the same numbers. The JSON
// and CSV layouts are described in the README. Plain functions.
#pragma once

#include <ostream>
#include <string>

#include "benchmarks/model_bench/bench_report.h"

namespace modelbench {

// "opencv, cpu, 4 threads".
std::string rowLabel(const RunRow& row);

// The model summary, the machine's facts and the settings.
void printHeader(const BenchReport& report, const BenchOptions& options, std::ostream& out);

// One row: its latency table (ms, 3 decimals), throughput, agreement and,
// with `layers`, the costliest layers and the totals per type; or why it was
// skipped.
void printRow(const RunRow& row, bool layers, std::ostream& out);

// One line per row: median total, images per second, speed-up and the
// "slower than" mark, agreement.
void printSummary(const BenchReport& report, std::ostream& out);

// The whole report as one JSON document.
std::string toJson(const BenchReport& report);

// The whole report as CSV: a header line, then one line per stage of every
// row that ran ("stage"), per skipped row ("skipped"), per listed layer
// ("layer") and per layer type ("layer_type").
std::string toCsv(const BenchReport& report);

// Throws std::runtime_error naming `path` when it may not be an output of
// the bench with `options` (output::fileRefusal: an input, inside an input
// folder, a symbolic link, or a folder that cannot take a new file).
// Writes nothing.
void checkWritable(const std::string& path, const BenchOptions& options);

// Writes `text` to the file at `path` through a new file renamed into
// place (output::writeFile); throws std::runtime_error
// "cannot write <path>: reason" on failure.
void writeTextFile(const std::string& path, const std::string& text);

}  // namespace modelbench
