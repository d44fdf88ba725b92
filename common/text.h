// Small text helpers shared by every subsystem.
#pragma once

#include <string>

namespace text {

// `message` on one line: each line feed (and a carriage return before it)
// becomes a space, and trailing white space is dropped. OpenCV's exception
// texts end in a line feed and may span several lines.
inline std::string foldLines(const std::string& message) {
  std::string folded;
  folded.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    folded.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  while (!folded.empty() && (folded.back() == ' ' || folded.back() == '\t')) folded.pop_back();
  return folded;
}

}  // namespace text
