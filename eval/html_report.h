// The visual report of an evaluation, written into one directory:
//   index.html              the summary table, the per-label table and one
//                           row per query for the worst 50 queries of the
//                           model; it references only the PNG files below
//   worst-NN.png            one contact sheet per worst query: the query at
//                           the left, its best hits to its right (ten to a
//                           row), framed green (right label) or red, with
//                           rank and similarity under each
//   histogram-METHOD.png    right-pair and wrong-pair similarity histograms
//                           of each method, the EER threshold marked
// Everything is drawn with OpenCV.
#pragma once

#include <string>

#include "eval/evaluation.h"

// Makes `dir` and its parents when missing. Throws std::runtime_error
// "cannot make the report directory <dir>: <reason>" when that fails.
void makeReportDir(const std::string& dir);

// Writes the report into `dir` (which must exist). Throws
// std::runtime_error "cannot write <file>" when a file cannot be written.
void writeReport(const Evaluation& evaluation, const std::string& dir);

// Number of worst queries the report shows.
inline constexpr std::size_t kReportWorstQueries = 50;
