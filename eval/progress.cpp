/*
 * Prints progress lines to standard output, at most about one a second until the work is complete,
 * with the average rate since construction and the time left estimated from it.
 */
#include "eval/progress.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "common/messages.h"

ProgressLine::ProgressLine(std::string what, std::size_t total, bool enabled)
    : what_(std::move(what)), total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()),
      lastPrinted_(start_) {}

void ProgressLine::update(std::size_t done) noexcept {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // A call with done equal to total_ passes this test, so the final line appears even for work
  // shorter than a second.
  if (done < total_ && now - lastPrinted_ < std::chrono::seconds(1)) return;
  lastPrinted_ = now;
  try {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    // `done` must not exceed total_, as the subtraction is unsigned. Example: 50 of 200 after 10
    // seconds is 5.0 a second, leaving 30 seconds.
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    std::ostringstream line;
    line << what_ << ": " << done << "/" << total_ << msg::kEvalProgressImages << std::fixed << std::setprecision(1)
         << rate << msg::kEvalProgressRate << std::setprecision(0) << std::ceil(left) << msg::kEvalProgressLeft;
    std::cout << line.str() << std::endl;
  } catch (...) {
    // A progress line that cannot be written is no reason to stop the work.
  }
}
