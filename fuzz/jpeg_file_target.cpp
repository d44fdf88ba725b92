#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <new>

#include "features/jpeg_reader.h"
#include "fuzz_targets.h"

namespace fuzzing {

void jpegFile(const std::uint8_t* data, std::size_t size) {
  const std::string& path = writeInputFile(data, size, ".jpg");
  std::optional<cv::Mat> fast;
  try {
    fast = features::readPlainJpeg(path);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const cv::Exception&) {
    return;
  }
  if (!fast) return;
  // The fast path may only take a file whose pixels it can prove to be
  // imread's.
  const cv::Mat reference = cv::imread(path, cv::IMREAD_COLOR);
  if (reference.empty() || reference.size() != fast->size() || reference.type() != fast->type() ||
      cv::norm(reference, *fast, cv::NORM_INF) != 0) {
    std::abort();
  }
}

}  // namespace fuzzing
