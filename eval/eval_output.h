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

// One label's figures under one method.
struct LabelFigures {
  std::string label;
  std::size_t images = 0;   // gallery images with the label
  std::size_t queries = 0;  // evaluated queries with the label
  std::optional<double> recallAt1;  // nothing without queries
  std::optional<double> averagePrecision;
};

// Every label of the gallery and the queries, in label order.
std::vector<LabelFigures> labelFigures(const Evaluation& evaluation, const MethodResult& method);

// Positions in `method.outcomes` of the at most `count` worst queries:
// lowest average precision first, then the later first right image, then
// query order.
std::vector<std::size_t> worstQueries(const MethodResult& method, std::size_t count);

// "(no label)" for a distractor's empty label.
std::string shownLabel(const std::string& label);

// The settings block; `scanned` is the gallery as the scan found it.
void printSettings(std::ostream& out, const Evaluation& evaluation, const std::vector<LabelledImage>& scanned);
// The table of methods, the 10 worst queries of the model and the counts of
// skipped images and left-out queries.
void printResults(std::ostream& out, const Evaluation& evaluation);
// The time split and the files written.
void printClosing(std::ostream& out, const Evaluation& evaluation);

// Writes the JSON document to `path`. Throws std::runtime_error
// "cannot write <path>" when the file cannot be written.
void writeJson(const Evaluation& evaluation, const std::string& path);

