// The model bench: how fast a network runs on this machine, stage by stage
// (read, prepare, inference, flatten, as FeatureExtractor performs them),
// per engine, backend and thread count, how far each backend's output is
// from the CPU's, and which layers cost the time. runModelBench measures
// and prints as it goes; the report it returns holds every figure printed,
// for the JSON and CSV writers (bench_output.h). Use from one thread: it
// sets OpenCV's process-wide thread count.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "benchmarks/model_bench/bench_report.h"
#include "common/feature_types.h"

namespace modelbench {

// The first item of `items` not in `known`, nothing when all are known.
std::optional<std::string> firstUnknown(const std::vector<std::string>& items, const std::vector<std::string>& known);

// Fills speedUp, baseThreads and slowerThanThreads of every row that ran:
// the speed-up is the base row's median total over this row's, the base
// being the one-thread row of the same engine and backend, else the first
// such row; a row is marked slower than the fastest row of the same engine
// and backend with fewer threads whose median total is lower.
void compareThreadCounts(std::vector<RunRow>& rows);

// Adds one timed run's vector to `agreement` against the reference
// engine's vector of the same image: counts the run, and keeps the largest
// absolute difference of any value and the lowest cosine similarity over
// all runs (0 against an all-zero vector, 1 when both are). A NaN in either
// figure stays NaN, and vectors of other lengths give an infinite
// difference and cosine 0: no later run hides them.
void compareWithReference(const FeatureVector& vector, const FeatureVector& reference, Agreement& agreement);

// The model's summary, the machine's facts and every run row, printed on
// standard output as they are measured. Throws std::runtime_error naming the
// file for a model that cannot be read or that the first engine (the
// reference) cannot load, an image that cannot be read, and an image folder
// or gallery without images; an engine or backend that fails to load or run
// the network, and a backend the engine does not run on, are reported in
// their row and skipped.
BenchReport runModelBench(const BenchOptions& options);

}  // namespace modelbench
