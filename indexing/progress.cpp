/*
 * Turns a count of finished images into a throttled progress line, and an indexing run's callbacks
 * into a closing summary. IndexingReport wraps the functions in IndexingOptions, so setTotal and
 * attach come before the loop and summaryLine after it. Without setTotal the figures are still
 * gathered, but no progress line is shown.
 */
#include "indexing/progress.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>

#include "common/messages.h"
#include "common/statistics.h"
#include "machine/os.h"

namespace indexing {

// lastPrinted_ begins at the start time, so an unfinished run prints nothing in its first second.
// `out` is held by reference and must outlive the object.
ProgressLine::ProgressLine(std::string what, std::size_t total, bool enabled, std::ostream& out)
    : what_(std::move(what)), total_(total), enabled_(enabled), out_(out), start_(std::chrono::steady_clock::now()),
      lastPrinted_(start_) {}

ProgressLine::ProgressLine(std::string what, std::size_t total, bool enabled)
    : ProgressLine(std::move(what), total, enabled, std::cout) {}

void ProgressLine::update(std::size_t done) noexcept {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (done < total_ && now - lastPrinted_ < std::chrono::seconds(1)) return;
  lastPrinted_ = now;
  try {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    // The rate is the average since the start: 40 of 100 images after 8 s is 5.0 images/s, so the
    // other 60 take 12 s. The guards avoid dividing by zero and wrapping the unsigned difference.
    const double left = rate > 0 && total_ > done ? static_cast<double>(total_ - done) / rate : 0.0;
    std::ostringstream line;
    line << what_ << ": " << done << "/" << total_ << msg::kEvalProgressImages << std::fixed << std::setprecision(1)
         << rate << msg::kEvalProgressRate << std::setprecision(0) << std::ceil(left) << msg::kEvalProgressLeft;
    out_ << line.str() << std::endl;
  } catch (...) {
    // A progress line that cannot be written is no reason to stop the work.
  }
}

bool standardErrorIsTerminal() { return machine::isTerminal(stderr); }

IndexingReport::IndexingReport(bool progress) : progress_(progress), start_(std::chrono::steady_clock::now()) {}

void IndexingReport::setTotal(std::size_t total) {
  line_.emplace(msg::kIndexingProgress, total, progress_, std::cerr);
  // Restarting the clock keeps earlier setup out of the rate; counts and stage times are not
  // reset.
  start_ = std::chrono::steady_clock::now();
}

void IndexingReport::attach(IndexingOptions& options) {
  // The caller's function is copied before its place is taken, and runs after the report's own
  // step if it is set; the other three callbacks are wrapped alike.
  const auto extracted = options.onExtracted;
  options.onExtracted = [this, extracted](std::size_t index, const features::ExtractionTimes& times,
                                          std::chrono::steady_clock::duration obtained) {
    readMs_.push_back(stats::milliseconds(times.read));
    // times.prepare includes the read: 12 ms with a 5 ms read counts as 7 ms.
    prepareMs_.push_back(stats::milliseconds(times.prepare - times.read));
    inferenceMs_.push_back(stats::milliseconds(times.inference));
    extractedAt_ = std::chrono::steady_clock::now();
    if (extracted) extracted(index, times, obtained);
  };
  const auto stored = options.onStored;
  options.onStored = [this, stored](std::size_t index, const FeatureVector& features) {
    // Relies on onExtracted having run for this same image just before; time spent in the caller's
    // onExtracted counts as storing.
    storeMs_.push_back(stats::milliseconds(std::chrono::steady_clock::now() - extractedAt_));
    ++stored_;
    if (stored) stored(index, features);
  };
  const auto failed = options.onFailed;
  options.onFailed = [this, failed](std::size_t index, const std::string& reason) {
    ++failed_;
    if (failed) failed(index, reason);
  };
  const auto progressed = options.onProgress;
  options.onProgress = [this, progressed](std::size_t done) {
    if (line_) line_->update(done);
    if (progressed) progressed(done);
  };
}

std::string IndexingReport::summaryLine() const {
  // The clock is read at each call, so a late call lowers the rate. 90 stored and 10 failed in 20
  // s give 5.0 images/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(images()) / seconds : 0.0;
  char head[160];
  std::snprintf(head, sizeof head, "%s%zu%s%zu%s%.1f%s", msg::kIndexedSummary, images(), msg::kIndexedImages, failed_,
                msg::kIndexedFailed, rate, msg::kIndexedRate);
  std::string line = head;
  const std::pair<const char*, const std::vector<double>*> stages[] = {
      {"read", &readMs_}, {"prepare", &prepareMs_}, {"inference", &inferenceMs_}, {"store", &storeMs_}};
  bool first = true;
  for (const auto& [name, values] : stages) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s median %.2f ms p90 %.2f ms", first ? "; " : ", ", name,
                  stats::percentile(*values, 50), stats::percentile(*values, 90));
    line += part;
    first = false;
  }
  return line;
}

}  // namespace indexing
