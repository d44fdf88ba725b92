#include "eval/retrieval_eval.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"
#include "eval/eval_output.h"
#include "eval/html_report.h"
#include "eval/report_folder.h"
#include "eval/sweep_output.h"
#include "indexing/database_guard.h"
#include "indexing/progress.h"
#include "eval/threshold_record.h"
#include "store/recorded_model.h"

namespace eval {

namespace {

// The computation's events on the console: the settings first; progress and
// the queries left out on standard output, or when quiet a progress line on
// standard error only when it is a terminal and no line per query; the
// index's lines on standard output; skipped queries on standard error.
class ConsoleEvents {
 public:
  explicit ConsoleEvents(const EvalOptions& options) : options_(options) {}
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  EvalEvents events() {
    EvalEvents events;
    events.started = [this](const Evaluation& evaluation, const std::vector<gallery::LabelledImage>& scanned) {
      printSettings(std::cout, evaluation, scanned);
    };
    events.vectorsReused = [this](std::size_t count) {
      std::cout << msg::kEvalReused << count << std::endl;
    };
    events.loopStarted = [this](const std::string& what, std::size_t total) {
      if (options_.quiet) {
        progress_.emplace(what, total, indexing::standardErrorIsTerminal(), std::cerr);
      } else {
        progress_.emplace(what, total, true, std::cout);
      }
    };
    events.loopProgress = [this](std::size_t done) {
      if (progress_) progress_->update(done);
    };
    events.querySkipped = [](const std::string& path, const std::string& reason) {
      std::cerr << msg::kEvalSkippedImage << path << " (" << reason << ")" << std::endl;
    };
    events.queryLeftOut = [this](const LeftOutQuery& query) {
      if (!options_.quiet) {
        std::cout << msg::kEvalLeftOut << query.path << " [" << query.label << "]: " << query.reason << std::endl;
      }
    };
    events.indexLine = [](const std::string& line) { std::cout << line << std::endl; };
    return events;
  }

 private:
  const EvalOptions& options_;
  std::optional<indexing::ProgressLine> progress_;
};

// The JSON file and the report folder may be written, and are none of the
// inputs: checked before any work. The report folder is made here.
void checkOutputs(const EvalOptions& options) {
  output::Inputs inputs{{options.modelPath}, {options.galleryDir, options.queriesDir}, {options.databasePath}};
  // A kept database's images are inputs too, wherever they lie: the gallery
  // it records, and each stored image.
  const bool kept = options.keepDatabase && !options.databasePath.empty();
  if (kept) {
    if (const auto record = store::peekModelRecord(options.databasePath)) inputs.folders.push_back(record->galleryDir);
  }
  for (const std::string& file : {options.jsonPath, options.csvPath}) {
    const std::string refusal = file.empty() ? std::string() : output::fileRefusal(file, inputs);
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
  const std::string twice = output::distinctRefusal({options.jsonPath, options.csvPath});
  if (!twice.empty()) throw std::runtime_error(twice);
  if (kept) {
    const std::string stored = indexing::storedImageRefusal({options.jsonPath, options.csvPath}, {options.databasePath});
    if (!stored.empty()) throw std::runtime_error(stored);
  }
  if (!options.reportDir.empty()) {
    std::string refusal = output::folderRefusal(options.reportDir, inputs);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    makeReportDir(options.reportDir);
    refusal = output::folderWritable(options.reportDir);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    // The report's own names are written anew, never through a link, and
    // only over files the program wrote there.
    refusal = ReportFolder(options.reportDir).refusal();
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
}

int evaluateAndWrite(const EvalOptions& options) {
  checkOutputs(options);
  // With "-", standard output carries the document alone.
  const output::ConsoleOnStandardError toStandardError(output::isStandardOutput(options.jsonPath) ||
                                                       output::isStandardOutput(options.csvPath));
  ConsoleEvents console(options);
  Evaluation evaluation = computeEvaluation(options, console.events());
  printResults(std::cout, evaluation);
  const auto start = std::chrono::steady_clock::now();
  if (!options.reportDir.empty()) writeReport(evaluation, options.reportDir);
  evaluation.times.report = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!options.jsonPath.empty()) writeJson(evaluation, options.jsonPath);
  if (!options.csvPath.empty()) writeCsv(evaluation, options.csvPath);
  recordThreshold(evaluation, std::cout);
  printClosing(std::cout, evaluation);
  return 0;
}

}  // namespace

int runSweep(const EvalOptions& options, const SweepSettings& settings) {
  try {
    checkOutputs(options);
    // The sweep's figures form no one table: its document is the JSON file.
    if (!options.csvPath.empty()) throw std::runtime_error(msg::kEvalSweepNoCsv);
    // With --json -, standard output carries the document alone.
    const output::ConsoleOnStandardError toStandardError(output::isStandardOutput(options.jsonPath));
    ConsoleEvents console(options);
    EvalEvents events = console.events();
    events.started = nullptr;
    const SweepResult result = computeSweep(options, settings, events);
    printSweep(std::cout, result);
    if (!options.reportDir.empty()) writeSweepReport(result, options.reportDir);
    if (!options.jsonPath.empty()) writeSweepJson(result, options.jsonPath);
    return 0;
  } catch (const std::exception& e) {
    if (!interruption::requested()) std::cerr << msg::kEvalFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
}

int runComparison(const EvalOptions& options, const std::vector<ModelChoice>& models) {
  try {
    checkOutputs(options);
    if (!options.csvPath.empty()) throw std::runtime_error(msg::kEvalSweepNoCsv);
    // With --json -, standard output carries the document alone.
    const output::ConsoleOnStandardError toStandardError(output::isStandardOutput(options.jsonPath));
    std::vector<Evaluation> evaluations;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < models.size(); ++k) {
      EvalOptions one = options;
      one.modelPath = models[k].path;
      if (models[k].width > 0) {
        one.input.width = models[k].width;
        one.input.height = models[k].height;
        one.input.sources.size = features::InputSource::Option;
      }
      if (k > 0) one.baselines.clear();
      one.jsonPath.clear();
      one.csvPath.clear();
      one.reportDir.clear();
      std::cout << msg::kCompareModelHeader << (k + 1) << ": " << models[k].path
                << (models[k].width > 0 ? "@" + std::to_string(models[k].width) + "x" + std::to_string(models[k].height)
                                        : std::string())
                << " ==" << std::endl;
      ConsoleEvents console(one);
      evaluations.push_back(computeEvaluation(one, console.events()));
      printResults(std::cout, evaluations.back());
      names.push_back(models[k].path + (models[k].width > 0 ? "@" + std::to_string(models[k].width) + "x" +
                                                                  std::to_string(models[k].height)
                                                            : std::string()));
    }
    // A network given twice is still two methods, told apart by position.
    for (std::size_t k = 0; k < names.size(); ++k) {
      for (std::size_t j = 0; j < k; ++j) {
        if (names[j] == names[k]) names[k] = std::to_string(k + 1) + ": " + names[k];
      }
    }
    const Comparison comparison = compareEvaluations(evaluations, names);
    printComparison(std::cout, comparison);
    if (!options.reportDir.empty()) {
      writeReport(evaluations.front(), options.reportDir);
      writeComparisonReport(comparison, options.reportDir);
    }
    if (!options.jsonPath.empty()) writeComparisonJson(comparison, options.jsonPath);
    return 0;
  } catch (const std::exception& e) {
    if (!interruption::requested()) std::cerr << msg::kEvalFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
}

int runEvaluation(const EvalOptions& options) {
  try {
    return evaluateAndWrite(options);
  } catch (const std::exception& e) {
    // Stopped by Ctrl-C: the caller's edge says so.
    if (!interruption::requested()) std::cerr << msg::kEvalFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
}

}  // namespace eval
