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

// The length of the well-formed UTF-8 sequence at `at` in `value` (1 to 4),
// or 0 when the byte there starts none: a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF or cut short.
inline std::size_t utf8SequenceAt(const std::string& value, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > value.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// `value` as a JSON string literal, quotes included: the quote and the
// backslash escaped, line feed, carriage return and tab by name, every other
// control character as \u00XX. Well-formed UTF-8 passes through as it is; a
// byte that is not part of it (a Latin-1 file name, say) is written as the
// escape \udcXX, XX its value: the lone low surrogate of Python's
// "surrogateescape" (PEP 383), so that the document parses and the reader
// gets the bytes back (docs/json.md).
inline std::string jsonString(const std::string& value) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    char escaped[8];
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20) {
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          quoted += escaped;
        } else if (c >= 0x80) {
          const std::size_t length = utf8SequenceAt(value, i);
          if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned>(c));
            quoted += escaped;
            ++i;
          } else {
            quoted.append(value, i, length);
            i += length;
          }
          continue;
        } else {
          quoted.push_back(static_cast<char>(c));
        }
    }
    ++i;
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

// `value` with `decimals` digits after the point, in the C locale ("%.*f").
inline std::string fixed(double value, int decimals) {
  std::string digits(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.*f", decimals, value)), '\0');
  std::snprintf(digits.data(), digits.size() + 1, "%.*f", decimals, value);
  return digits;
}

// `text` safe inside HTML text and attribute values: & < > " and ' escaped.
inline std::string escapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace text
