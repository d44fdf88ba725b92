// Small text helpers shared by every subsystem.
#pragma once

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace text {

// The finite number `value` spells, whole (as std::stod reads it, with no
// white space anywhere); nothing when it is not one: empty, a word, a
// trailing character, an infinity, not a number, or beyond a double.
inline std::optional<double> finiteNumber(const std::string& value) {
  if (value.empty() || value.find_first_of(" \t\n\r\f\v") != std::string::npos) return std::nullopt;
  std::size_t used = 0;
  double number = 0;
  try {
    number = std::stod(value, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != value.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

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

// `value` as a JSON string literal, quotes included: the quote and the
// backslash escaped, line feed, carriage return and tab by name, every other
// control character as \u00XX. Bytes from 0x80 up pass through (UTF-8).
inline std::string jsonString(const std::string& value) {
  std::string quoted = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          quoted += escaped;
        } else {
          quoted.push_back(static_cast<char>(c));
        }
    }
  }
  return quoted + "\"";
}

// `value` as one CSV field: as it is, or quoted (quotes doubled) when it
// holds a comma, a quote or a line break.
inline std::string csvField(const std::string& value) {
  if (value.find_first_of(",\"\n\r") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace text
