// Collects what is written to a standard stream (std::cout, std::cerr) while
// it lives, by swapping the stream's buffer. Not copyable.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace testsupport {

class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(old_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* old_;
};

}  // namespace testsupport
