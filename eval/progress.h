// A progress line for long loops over images: at most one line a second on
// standard output, "<what>: done/total images, R images/s, S s left", and
// always one when the last image is done. Not copyable; one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class ProgressLine {
 public:
  // Prints nothing at all when `enabled` is false.
  ProgressLine(std::string what, std::size_t total, bool enabled);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `done` images of the total are finished. Never throws.
  void update(std::size_t done) noexcept;

 private:
  std::string what_;
  std::size_t total_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastPrinted_;
};
