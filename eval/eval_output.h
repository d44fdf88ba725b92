// What an evaluation shows: the settings and result lines on the console,
// and the JSON file with every figure (its fields are listed in the README).
// Plain functions over a finished Evaluation.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eval/evaluation.h"

namespace eval {

// "(no label)" for a distractor's empty label.
std::string shownLabel(const std::string& label);

// The settings block; `scanned` is the gallery as the scan found it.
void printSettings(std::ostream& out, const Evaluation& evaluation, const std::vector<gallery::LabelledImage>& scanned);
// The table of methods, the 10 worst queries of the model and the counts of
// skipped images and left-out queries.
void printResults(std::ostream& out, const Evaluation& evaluation);
// The time split and the files written.
void printClosing(std::ostream& out, const Evaluation& evaluation);

// Writes the JSON document to `path`. Throws std::runtime_error
// "cannot write <path>" when the file cannot be written.
void writeJson(const Evaluation& evaluation, const std::string& path);

// Writes the results table as CSV to `path` ("-": standard output): a header
// line, then one row per method (the model first), each column named as the
// JSON document's key of the same figure; a figure the JSON gives as null is
// empty. Throws std::runtime_error naming the file.
void writeCsv(const Evaluation& evaluation, const std::string& path);

}  // namespace eval
