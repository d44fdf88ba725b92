// The writers of retrieval-eval --sweep (sweep.h): the console table, the
// JSON document and the report page. Each takes a finished SweepResult.
#pragma once

#include <ostream>
#include <string>

#include "eval/sweep.h"

namespace eval {

// The table, best first, and the line naming the best setting and the
// options that select it.
void printSweep(std::ostream& out, const SweepResult& result);

// The same as a JSON document, and as the report's index.html.
void writeSweepJson(const SweepResult& result, const std::string& path);
void writeSweepReport(const SweepResult& result, const std::string& dir);

}  // namespace eval
