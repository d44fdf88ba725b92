// A small JSON and CSV reader for the tests of the programs' files: enough of
// JSON (RFC 8259) to walk a document by keys and indexes, the programs'
// \udcXX escape of a byte that is not UTF-8 read back as that byte, and CSV
// with quoted fields.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jsontest {

// Turns JSON text into a tree of values that tests walk by key and index, and splits CSV text into
// records of fields. For JSON, parse() runs a one-use recursive-descent Parser, whose methods
// share one read position that only moves forward; each nested value is built by a recursive call
// and stored in its parent. Malformed input ends in std::runtime_error, so no partial tree is
// returned. The CSV reader is a separate one-pass state machine and shares nothing with the JSON
// side.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // Throws when this is not an object as well as when the key is absent, so a chained lookup stops
  // at the first wrong step. The reference points into this tree and lives only as long as it
  // does.
  const Value& operator[](const std::string& key) const {
    const auto found = members.find(key);
    if (kind != Kind::Object || found == members.end()) throw std::runtime_error("no member " + key);
    return found->second;
  }
  const Value& operator[](std::size_t index) const {
    if (kind != Kind::Array || index >= items.size()) throw std::runtime_error("no item " + std::to_string(index));
    return items[index];
  }
  // Gives false rather than throwing on a value that is not an object; a member holding null still
  // counts as present.
  bool has(const std::string& key) const { return kind == Kind::Object && members.count(key) > 0; }
  bool isNull() const { return kind == Kind::Null; }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Call it once per parser, since the position is not reset. Only white space may follow the
  // value: "{} x" fails.
  Value document() {
    Value value = parseValue();
    skipSpace();
    if (pos_ != text_.size()) fail("text after the document");
    return value;
  }

 private:
  // The offset counts bytes from 0 and can lie past the offending character: for "\q", quotes
  // included, it is 3.
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) ++pos_;
  }
  // Moves the position only on a match, so parseValue can try one word after another from the same
  // place.
  bool consume(const std::string& word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  void expect(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("expected ") + c);
    ++pos_;
  }
  std::string parseString() {
    expect('"');
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
      // and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("bad escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail("bad \\u escape");
          const long code = std::strtol(text_.substr(pos_, 4).c_str(), nullptr, 16);
          pos_ += 4;
          appendCode(out, code);
          break;
        }
        default: fail("bad escape");
      }
    }
  }
  // A \\u escape's code point as UTF-8; a lone low surrogate \\udcXX (the
  // programs' escape of a byte that is not UTF-8) as the byte XX itself; a
  // surrogate pair as its one code point.
  void appendCode(std::string& out, long code) {
    // A low half that belongs to a pair never gets here, because the branch below consumes it
    // along with its high half.
    if (code >= 0xDC80 && code <= 0xDCFF) {
      out += static_cast<char>(code & 0xFF);
      return;
    }
    if (code >= 0xD800 && code <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
      const long low = std::strtol(text_.substr(pos_ + 2, 4).c_str(), nullptr, 16);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // For example 0xE9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  Value parseValue() {
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    Value value;
    const char c = text_[pos_];
    if (c == '{') {
      value.kind = Value::Kind::Object;
      ++pos_;
      skipSpace();
      // The empty object is handled here because the loop demands a key each time round, which
      // also makes a trailing comma an error.
      if (pos_ < text_.size() && text_[pos_] == '}') { ++pos_; return value; }
      while (true) {
        skipSpace();
        const std::string key = parseString();
        expect(':');
        // Checked before the value is parsed, so a repeated key fails instead of overwriting the
        // first.
        if (value.members.count(key) > 0) fail("duplicate key " + key);
        value.members[key] = parseValue();
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') { ++pos_; continue; }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = Value::Kind::Array;
      ++pos_;
      skipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; return value; }
      while (true) {
        value.items.push_back(parseValue());
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') { ++pos_; continue; }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = Value::Kind::String;
      value.text = parseString();
      return value;
    }
    if (consume("true")) { value.kind = Value::Kind::Bool; value.boolean = true; return value; }
    if (consume("false")) { value.kind = Value::Kind::Bool; return value; }
    // A new Value already has kind Null.
    if (consume("null")) return value;
    const char* start = text_.c_str() + pos_;
    char* end = nullptr;
    value.number = std::strtod(start, &end);
    // strtod leaves end at start when it finds no number, so this also catches unknown words and
    // stray punctuation.
    if (end == start) fail("bad value");
    pos_ += static_cast<std::size_t>(end - start);
    value.kind = Value::Kind::Number;
    return value;
  }

  // Not a copy: the text must outlive the parser.
  const std::string& text_;
  std::size_t pos_ = 0;
};

inline Value parse(const std::string& text) { return Parser(text).document(); }

// The records of a CSV text: fields split on commas, double-quoted fields
// may hold commas, quotes ("") and line feeds.
inline std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote is one literal quote, and the extra step skips its second half: "a""b",c
      // gives the fields a"b and c.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') { field += '"'; ++i; }
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
    } else if (c == '\n') {
      record.push_back(field);
      field.clear();
      records.push_back(record);
      record.clear();
    } else {
      field += c;
    }
  }
  if (quoted) throw std::runtime_error("CSV: unterminated quoted field");
  // Keeps a last record that has no line feed: "a," gives a and an empty field. After a final line
  // feed both are empty, so no extra record appears.
  if (!field.empty() || !record.empty()) { record.push_back(field); records.push_back(record); }
  return records;
}

}  // namespace jsontest
