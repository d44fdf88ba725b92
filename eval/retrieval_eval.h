// The run of retrieval-eval: the computation (evaluation.h) and the writers
// (eval_output.h for the console and the JSON file, html_report.h for the
// visual report) called in turn.
#pragma once

#include "eval/evaluation.h"
#include "eval/comparison.h"
#include "eval/sweep.h"

namespace eval {

// Runs the evaluation, printing settings, progress, the table, the worst
// queries and the time split on standard output (settings and progress not
// when quiet), and writes the JSON file and the report when asked. Returns
// 0 after a finished evaluation; -1 after a line "retrieval-eval: <what
// failed> <file>" on standard error. Images that cannot be read are reported
// on standard error, skipped and counted.
int runEvaluation(const EvalOptions& options);

// Runs the sweep of `settings` over the gallery of `options` (sweep.h) and
// prints its table on standard output, progress too unless quiet; writes
// the JSON file and the report page when asked. Returns 0, or -1 after a
// line "retrieval-eval: <what failed> <file>" on standard error.
int runSweep(const EvalOptions& options, const SweepSettings& settings);

// Evaluates each of `models` on the gallery and queries of `options` (each
// with its own temporary database; the baselines once, with the first),
// printing each network's results, then the comparison (comparison.h); the
// JSON file gets the comparison, the report folder the first network's
// report and comparison.html. Returns as runEvaluation.
int runComparison(const EvalOptions& options, const std::vector<ModelChoice>& models);

}  // namespace eval
