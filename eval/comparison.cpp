/*
 * Reduces finished evaluations to one figure set per method and one per pair of methods, then
 * renders them as console lines, a JSON document and an HTML page. compareEvaluations first turns
 * each method into R@1 and AP values keyed by query path, averages them per method, and subtracts
 * them per pair over the paths both methods hold. The three writers only read the resulting
 * Comparison, so they may run in any order. Console and page round to 3 decimals, the JSON to 9.
 * The resample count and seed they show are the Comparison's own fields; compareEvaluations does
 * not pass them to the bootstrap calls.
 */
#include "eval/comparison.h"

#include <cstdio>
#include <map>
#include <sstream>

#include "common/json_document.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"
#include "features/input_options.h"
#include "eval/report_folder.h"

namespace eval {

namespace {

// Each query's value under one method, by query path.
struct PerQuery {
  std::string name;
  std::vector<std::string> paths;  // query order
  std::map<std::string, std::pair<double, double>> values;  // path -> (R@1 0 or 1, AP)
};

// The outcome's query number indexes evaluation.queries, so method must belong to that same
// evaluation. The map serves the lookup by path when two methods are paired, while paths keeps the
// query order that a sorted map would lose. A path met twice would stand twice in paths but once
// in values, with the later outcome's figures.
PerQuery perQuery(const std::string& name, const Evaluation& evaluation, const MethodResult& method) {
  PerQuery result;
  result.name = name;
  for (const QueryOutcome& outcome : method.outcomes) {
    const std::string& path = evaluation.queries[outcome.query].path;
    result.paths.push_back(path);
    result.values[path] = {recallAt(outcome, 1), outcome.averagePrecision};
  }
  return result;
}

// A difference with its sign always shown.
std::string signedFixed(double value, int digits) {
  char text[32];
  // The plus flag prints a sign for gains too: with 3 digits 0.0314 becomes "+0.031" and -0.2
  // becomes "-0.200".
  std::snprintf(text, sizeof text, "%+.*f", digits, value);
  return text;
}

// Rounding is for display; the yes or no beside an interval is asked of the unrounded bounds. An
// interval from 0.0003 to 0.12 therefore reads "[0.000, 0.120]" and may still be marked as
// excluding 0.
std::string intervalText(const Interval& interval) {
  return "[" + text::fixed(interval.low, 3) + ", " + text::fixed(interval.high, 3) + "]";
}

std::string intervalJson(const Interval& interval) {
  return "[" + text::fixed(interval.low, 9) + ", " + text::fixed(interval.high, 9) + "]";
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

ModelChoice parseModelChoice(const std::string& text) {
  ModelChoice choice{text, 0, 0};
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0) return choice;
  const auto size = features::parseInputSize(text.substr(at + 1));
  if (!size) return choice;
  choice.path = text.substr(0, at);
  choice.width = (*size)[0];
  choice.height = (*size)[1];
  return choice;
}

// Needs one name per evaluation and at least one method in each, since names[e] and
// methods.front() are read unchecked. Two evaluations with one baseline in the first give three
// methods (network, network, baseline) and three pairs.
Comparison compareEvaluations(const std::vector<Evaluation>& evaluations, const std::vector<std::string>& names) {
  std::vector<PerQuery> methods;
  for (std::size_t e = 0; e < evaluations.size(); ++e) {
    methods.push_back(perQuery(names[e], evaluations[e], evaluations[e].methods.front()));
  }
  if (!evaluations.empty()) {
    const Evaluation& first = evaluations.front();
    // Starts at 1 because method 0 is the network's own result, added above under its name from
    // names.
    for (std::size_t m = 1; m < first.methods.size(); ++m) {
      methods.push_back(perQuery(first.methods[m].summary.name, first, first.methods[m]));
    }
  }
  Comparison comparison;
  // These means cover all queries of the method itself. A pair below covers the shared queries, so
  // its difference need not equal the difference of two of these rows.
  for (const PerQuery& method : methods) {
    std::vector<double> recall, precision;
    for (const std::string& path : method.paths) {
      recall.push_back(method.values.at(path).first);
      precision.push_back(method.values.at(path).second);
    }
    comparison.methods.push_back({method.name, method.paths.size(), meanOf(recall), bootstrapMean(recall),
                                  meanOf(precision), bootstrapMean(precision)});
  }
  // Starting b after a gives each pair once and no method against itself: 4 methods make 6 pairs.
  // The sign follows the list order, earlier minus later.
  for (std::size_t a = 0; a < methods.size(); ++a) {
    for (std::size_t b = a + 1; b < methods.size(); ++b) {
      std::vector<double> recallA, recallB, precisionA, precisionB;
      // The four vectors grow in step, so index i is the same query in all of them. The paired
      // bootstrap relies on that; skipping a push in one vector would pair different queries.
      for (const std::string& path : methods[a].paths) {
        const auto other = methods[b].values.find(path);
        // A query the other method lacks is left out on both sides. With no shared path the
        // vectors stay empty and the pair is recorded with 0 queries.
        if (other == methods[b].values.end()) continue;
        recallA.push_back(methods[a].values.at(path).first);
        precisionA.push_back(methods[a].values.at(path).second);
        recallB.push_back(other->second.first);
        precisionB.push_back(other->second.second);
      }
      ComparedPair pair;
      pair.first = methods[a].name;
      pair.second = methods[b].name;
      pair.queries = recallA.size();
      pair.recallAt1Difference = meanOf(recallA) - meanOf(recallB);
      pair.recallAt1Interval = bootstrapDifference(recallA, recallB);
      pair.mapDifference = meanOf(precisionA) - meanOf(precisionB);
      pair.mapInterval = bootstrapDifference(precisionA, precisionB);
      comparison.pairs.push_back(pair);
    }
  }
  return comparison;
}

void printComparison(std::ostream& out, const Comparison& comparison) {
  out << msg::kCompareTitle << comparison.resamples << msg::kCompareSeed << comparison.seed << ")\n";
  out << msg::kCompareMethodsHeader << "\n";
  for (const ComparedMethod& method : comparison.methods) {
    char line[1024];
    // Names are padded to 40 characters; a longer one pushes its row to the right, and a line is
    // cut at 1023 characters. The c_str() pointers come from temporaries that live until this call
    // returns.
    std::snprintf(line, sizeof line, "%-40s %7zu  %s %s  %s %s", method.name.c_str(), method.queries,
                  text::fixed(method.recallAt1, 3).c_str(), intervalText(method.recallAt1Interval).c_str(),
                  text::fixed(method.meanAveragePrecision, 3).c_str(), intervalText(method.mapInterval).c_str());
    out << line << "\n";
  }
  out << msg::kComparePairsTitle << "\n";
  for (const ComparedPair& pair : comparison.pairs) {
    out << "  " << pair.first << " - " << pair.second << " (" << pair.queries << " queries): R@1 "
        << signedFixed(pair.recallAt1Difference, 3) << " " << intervalText(pair.recallAt1Interval)
        << msg::kCompareExcludesZero << yesNo(pair.recallAt1Interval.excludesZero()) << "; mAP "
        << signedFixed(pair.mapDifference, 3) << " " << intervalText(pair.mapInterval) << msg::kCompareExcludesZero
        << yesNo(pair.mapInterval.excludesZero()) << "\n";
  }
  // The lines above end in a plain newline, which need not flush, so the finished tables are
  // pushed out here.
  out.flush();
}

void writeComparisonJson(const Comparison& comparison, const std::string& path) {
  std::ostringstream file;
  // The method name and the level 0.95 are literals and must be changed by hand if the bootstrap
  // changes. The text is completed in memory before writeFile sees it.
  file << "{\n  " << jsondoc::head("retrieval-eval-compare/1", "retrieval-eval")
       << ",\n  \"bootstrap\": {\"method\": \"percentile\", \"level\": 0.95, \"resamples\": " << comparison.resamples
       << ", \"seed\": " << comparison.seed << "},\n  \"methods\": [";
  for (std::size_t i = 0; i < comparison.methods.size(); ++i) {
    const ComparedMethod& m = comparison.methods[i];
    // The separator goes before an entry, a newline for the first and a comma for the rest, so no
    // comma trails the last one.
    file << (i ? ",\n" : "\n") << "    {\"name\": " << text::jsonString(m.name) << ", \"queries\": " << m.queries
         << ", \"recall_at_1\": " << text::fixed(m.recallAt1, 9) << ", \"recall_at_1_interval\": "
         << intervalJson(m.recallAt1Interval) << ", \"map\": " << text::fixed(m.meanAveragePrecision, 9)
         << ", \"map_interval\": " << intervalJson(m.mapInterval) << "}";
  }
  file << "\n  ],\n  \"pairs\": [";
  for (std::size_t i = 0; i < comparison.pairs.size(); ++i) {
    const ComparedPair& p = comparison.pairs[i];
    file << (i ? ",\n" : "\n") << "    {\"first\": " << text::jsonString(p.first)
         << ", \"second\": " << text::jsonString(p.second) << ", \"queries\": " << p.queries
         << ", \"recall_at_1_difference\": " << text::fixed(p.recallAt1Difference, 9)
         << ", \"recall_at_1_interval\": " << intervalJson(p.recallAt1Interval)
         << ", \"recall_at_1_excludes_zero\": " << (p.recallAt1Interval.excludesZero() ? "true" : "false")
         << ", \"map_difference\": " << text::fixed(p.mapDifference, 9) << ", \"map_interval\": " << intervalJson(p.mapInterval)
         << ", \"map_excludes_zero\": " << (p.mapInterval.excludesZero() ? "true" : "false") << "}";
  }
  // Without pairs the array closes on the same line as "[]"; otherwise the bracket gets its own
  // line.
  file << (comparison.pairs.empty() ? "]" : "\n  ]") << "\n}\n";
  output::writeFile(path, file.str());
}

void writeComparisonReport(const Comparison& comparison, const std::string& dir) {
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>retrieval-eval comparison</title></head>"
          "<body>\n<h1>Networks compared on the same queries</h1>\n<p>95 % intervals: bootstrap over the queries, "
       << comparison.resamples << " resamples, seed " << comparison.seed
       << ", percentile method; a paired difference draws the same queries for both.</p>\n"
       << "<table border=\"1\" cellpadding=\"4\"><tr><th>method</th><th>queries</th><th>R@1</th><th>95 %</th>"
          "<th>mAP</th><th>95 %</th></tr>\n";
  for (const ComparedMethod& m : comparison.methods) {
    // Method names come from file names as given, so they are escaped before they enter the
    // markup. The other cells are built from numbers.
    html << "<tr><td>" << text::escapeHtml(m.name) << "</td><td>" << m.queries << "</td><td>" << text::fixed(m.recallAt1, 3)
         << "</td><td>" << intervalText(m.recallAt1Interval) << "</td><td>" << text::fixed(m.meanAveragePrecision, 3)
         << "</td><td>" << intervalText(m.mapInterval) << "</td></tr>\n";
  }
  // Nine headings, matched by position with the nine cells of each row in the loop below; a new
  // column has to be added in both places.
  html << "</table>\n<h2>Paired differences (first minus second)</h2>\n<table border=\"1\" cellpadding=\"4\"><tr>"
          "<th>first</th><th>second</th><th>queries</th><th>R@1</th><th>95 %</th><th>excludes 0</th><th>mAP</th>"
          "<th>95 %</th><th>excludes 0</th></tr>\n";
  for (const ComparedPair& p : comparison.pairs) {
    html << "<tr><td>" << text::escapeHtml(p.first) << "</td><td>" << text::escapeHtml(p.second) << "</td><td>" << p.queries
         << "</td><td>" << signedFixed(p.recallAt1Difference, 3) << "</td><td>" << intervalText(p.recallAt1Interval)
         << "</td><td>" << yesNo(p.recallAt1Interval.excludesZero()) << "</td><td>" << signedFixed(p.mapDifference, 3)
         << "</td><td>" << intervalText(p.mapInterval) << "</td><td>" << yesNo(p.mapInterval.excludesZero())
         << "</td></tr>\n";
  }
  html << "</table>\n</body></html>\n";
  ReportFolder(dir).write("comparison.html", html.str());
}

}  // namespace eval
