// Progress of long loops over images, and the figures of a quiet indexing
// run. ProgressLine prints at most one line a second, "<what>: done/total
// images, R images/s, S s left", and always one when the last image is
// done. IndexingReport follows an indexing run through the loop's
// callbacks (gallery_indexer.h): a ProgressLine while it runs and one
// summary line at the end. Neither is copyable; use from the indexing
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "indexing/gallery_indexer.h"

namespace indexing {

class ProgressLine {
 public:
  // Prints nothing at all when `enabled` is false; else on `out`.
  ProgressLine(std::string what, std::size_t total, bool enabled, std::ostream& out);
  ProgressLine(std::string what, std::size_t total, bool enabled);  // on standard output
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `done` images of the total are finished. Never throws.
  void update(std::size_t done) noexcept;

 private:
  std::string what_;
  std::size_t total_;
  bool enabled_;
  std::ostream& out_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastPrinted_;
};

// True when standard error is a terminal (a person watches it).
bool standardErrorIsTerminal();

class IndexingReport {
 public:
  // `progress`: whether the progress line is shown (on standard error, as
  // "indexing: done/total ..."); by default when a person watches it.
  explicit IndexingReport(bool progress = standardErrorIsTerminal());
  IndexingReport(const IndexingReport&) = delete;
  IndexingReport& operator=(const IndexingReport&) = delete;

  // The images the loop will go through; the progress line starts here.
  void setTotal(std::size_t total);
  // Adds the report's callbacks to `options`, after any the caller set.
  // The report must outlive the indexing.
  void attach(IndexingOptions& options);

  // Images seen so far (stored or failed).
  std::size_t images() const { return stored_ + failed_; }
  // "indexed: N images, F failed, R images/s; read median A ms p90 B ms,
  // prepare ..., inference ..., store ..." (milliseconds with two
  // decimals; prepare is the preparation after the read).
  std::string summaryLine() const;

 private:
  bool progress_;
  std::optional<ProgressLine> line_;
  std::size_t stored_ = 0;
  std::size_t failed_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point extractedAt_;
  std::vector<double> readMs_, prepareMs_, inferenceMs_, storeMs_;
};

}  // namespace indexing
