/*
 * Stores the equal-error threshold of the evaluation's first method in the model record of its
 * database. The work runs in a fixed order: check that there is something to record, claim and
 * open the database with standard output muted, read the existing record, change its threshold and
 * fingerprint, write it back, then report on the caller's stream. A failure at any database step
 * surfaces as one kind of exception that carries the path and the reason.
 */
#include "eval/threshold_record.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/messages.h"
#include "indexing/gallery_database.h"
#include "search/gallery_search.h"
#include "store/vec_manager.h"

namespace eval {

namespace {

// While it lives, standard output goes nowhere: the store's opening line
// was printed when the evaluation opened the database.
class SilencedStdout {
 public:
  // A null buffer puts std::cout in a bad state, so output is dropped; setting the saved buffer
  // again also clears that state.
  SilencedStdout() : saved_(std::cout.rdbuf(nullptr)) {}
  ~SilencedStdout() { std::cout.rdbuf(saved_); }
  // A copy's destructor would bring output back while the original still lives.
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  std::streambuf* saved_;
};

std::runtime_error cannotRecord(const std::string& databasePath, const std::string& reason) {
  return std::runtime_error(msg::kEvalCannotRecordThreshold + databasePath + ": " + reason);
}

}  // namespace

void recordThreshold(const Evaluation& evaluation, std::ostream& out) {
  if (evaluation.options.databasePath.empty() || evaluation.methods.empty()) return;
  const std::optional<EqualErrorPoint>& point = evaluation.methods.front().summary.equalError;
  if (!point) return;
  const EvalOptions& options = evaluation.options;
  const std::string& path = evaluation.databasePath;

  // The same door as every other write: the path's refusals, its lock and
  // the file lock, on the database's one spelling.
  indexing::DatabaseRequest request;
  request.databasePath = path;
  request.policy = indexing::DatabasePolicy::Record;
  request.galleryDir = options.galleryDir;
  request.modelPath = options.modelPath;
  request.inputFiles = {options.jsonPath, options.csvPath};
  request.inputFolders = {options.queriesDir};
  indexing::DatabaseLines lines;
  lines.throwFailures = true;
  lines.storeFailed = msg::kEvalCannotOpenDb;
  lines.missingDatabase = msg::kEvalCannotOpenDb;
  std::unique_ptr<indexing::GalleryDatabase> database;
  try {
    // Ends with the try block, also on a throw, so the closing line still appears when `out` is
    // std::cout.
    SilencedStdout quiet;
    database = indexing::GalleryDatabase::claim(request, lines);
    database->openRecord();
  } catch (const std::exception& e) {
    throw cannotRecord(path, e.what());
  }
  store::VecManager& store = *database->store();
  std::optional<store::StoreMetadata> record;
  if (!store.readMetadata(record)) throw cannotRecord(path, store.lastError());
  // Starting from the stored record keeps its other fields.
  store::StoreMetadata written = record ? *record : evaluation.model.record;
  written.sameProductThreshold = static_cast<float>(point->threshold);
  written.thresholdModelSha256 = evaluation.model.record.modelSha256;
  written.thresholdModelSize = evaluation.model.record.modelSize;
  if (!search::writeKeepingIndex(store, [&] { return store.writeMetadata(written); })) {
    throw cannotRecord(path, store.lastError());
  }

  char threshold[32];
  // Rounds for display only: 0.66304 prints as 0.6630.
  std::snprintf(threshold, sizeof threshold, "%.4f", *written.sameProductThreshold);
  out << msg::kEvalThresholdRecorded << path << ": " << threshold << msg::kEvalThresholdRecordedEnd << std::endl;
}

}  // namespace eval
