// The visual report of an evaluation, written into one directory:
//   index.html              the summary table; per method the pair
//                           histogram, the precision-recall curve and its
//                           points; the most confused label pairs; one
//                           section per worst query of the model (at most
//                           50): the query and its hits as pictures, each a
//                           link to its image file, framed green (right
//                           label), red (another label) or grey
//                           (distractor), captioned with rank, label and
//                           similarity, and the first right image last with
//                           its rank when it lies below the hits; the
//                           per-label table (the model's AP, worst first);
//                           the queries left out and the images skipped.
//                           No script, nothing fetched from a network.
//   thumbs/NNNNN.png        the pictures, at most 180 pixels a side
//   histogram-METHOD.png    right-pair and wrong-pair counts by similarity,
//                           each with its count axis (log scale when one bin
//                           holds most of its pairs), the EER threshold marked
//   pr-METHOD.png, .csv     the precision-recall curve from the ranked lists
//                           (metrics.h precisionRecallCurve) and its points
// Everything is drawn with OpenCV.
#pragma once

#include <string>
#include <vector>

#include "eval/evaluation.h"

namespace eval {

// Makes `dir` and its parents when missing. Throws std::runtime_error
// "cannot make the report directory <dir>: <reason>" when that fails.
void makeReportDir(const std::string& dir);

// Writes the report into `dir` (which must exist), each file through the
// folder's record of what the program wrote (report_folder.h). Throws
// std::runtime_error "cannot write <file>" when a file cannot be written.
void writeReport(const Evaluation& evaluation, const std::string& dir);

// Number of worst queries the report shows.
inline constexpr std::size_t kReportWorstQueries = 50;

}  // namespace eval
