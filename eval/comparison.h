// Several networks evaluated on the same queries (retrieval-eval --model A
// --model B ...): each method's R@1 and mAP with its 95 % bootstrap interval
// over the queries, and for each pair of methods the paired difference with
// its interval and whether it excludes 0 (bootstrap.h: the method, seed and
// resample count). Computed from finished evaluations; plain values.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "eval/bootstrap.h"
#include "eval/evaluation.h"

namespace eval {

// One network of a comparison, as given: "B.onnx" or "B.onnx@224x224" (the
// size it is fed at; its other contract comes from its file or the options).
struct ModelChoice {
  std::string path;
  int width = 0;  // 0: not given
  int height = 0;
};

// "B.onnx@224x224" read as path and size; a text whose part after the last
// '@' is not a size is a path as it is.
ModelChoice parseModelChoice(const std::string& text);

struct ComparedMethod {
  std::string name;  // the model file as given, or the baseline's name
  std::size_t queries = 0;
  double recallAt1 = 0;
  Interval recallAt1Interval;
  double meanAveragePrecision = 0;
  Interval mapInterval;
};

struct ComparedPair {
  std::string first;
  std::string second;
  std::size_t queries = 0;  // queries both evaluated, paired by path
  double recallAt1Difference = 0;  // first minus second
  Interval recallAt1Interval;
  double mapDifference = 0;
  Interval mapInterval;
};

struct Comparison {
  std::vector<ComparedMethod> methods;  // each network in the order given, then the first run's baselines
  std::vector<ComparedPair> pairs;      // every pair of methods, in that order
  int resamples = kBootstrapResamples;
  std::uint64_t seed = kBootstrapSeed;
};

// The comparison of `evaluations` (one per network, named `names`; the
// baselines taken from the first).
Comparison compareEvaluations(const std::vector<Evaluation>& evaluations, const std::vector<std::string>& names);

// The two tables on the console, the JSON document and the report page.
void printComparison(std::ostream& out, const Comparison& comparison);
void writeComparisonJson(const Comparison& comparison, const std::string& path);
void writeComparisonReport(const Comparison& comparison, const std::string& dir);

}  // namespace eval
