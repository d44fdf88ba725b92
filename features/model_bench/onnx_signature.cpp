/*
 * Extracts the declared inputs and outputs of an ONNX graph from model bytes held in memory, by
 * walking the protobuf wire format directly. readOnnxSignature first locates the graph, then
 * collects value infos and initializer names in one pass, and filters the inputs only after that
 * pass. Nested messages are views into the caller's bytes, each walked by its own FieldReader;
 * names are copied into the result, so it outlives those bytes. Malformed data met on the way ends
 * the read with an exception.
 */
#include "features/model_bench/onnx_signature.h"

#include <set>
#include <stdexcept>
#include <string_view>

namespace modelbench {

namespace {

// Field numbers of the onnx.proto messages read here.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;
constexpr std::uint32_t kTensorName = 8;
// Field numbers are local to their message, so 1 recurs below with a different meaning at each
// nesting level.
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint32_t kValueInfoType = 2;
constexpr std::uint32_t kTypeTensor = 1;
constexpr std::uint32_t kTensorTypeShape = 2;
constexpr std::uint32_t kShapeDim = 1;
constexpr std::uint32_t kDimValue = 1;

// Protobuf wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

[[noreturn]] void malformed() { throw std::runtime_error("not an ONNX model"); }

// One field of a protobuf message: its number, wire type, and its value
// (a number for varints, the bytes for length-delimited fields).
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;
  std::uint64_t varintValue = 0;
  // Points into the message being read, so it is valid only while those bytes live.
  std::string_view bytes;
};

// Reads the fields of one encoded message, one after the other.
class FieldReader {
 public:
  explicit FieldReader(std::string_view message) : rest_(message) {}

  bool next(Field& field) {
    // Running out of bytes between fields is the normal end; running out inside a field is
    // malformed.
    if (rest_.empty()) return false;
    const std::uint64_t key = varint();
    // The low three bits hold the wire type, the rest the number: key 0x3A (58) gives number 7 and
    // type 2, the graph field of a model.
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wireType = static_cast<std::uint32_t>(key & 7);
    field.bytes = {};
    field.varintValue = 0;
    if (field.number == 0) malformed();
    switch (field.wireType) {
      case kVarint:
        field.varintValue = varint();
        break;
      case kFixed64:
        skip(8);
        break;
      case kFixed32:
        skip(4);
        break;
      case kLengthDelimited: {
        const std::uint64_t length = varint();
        // Compared as 64 bits before the casts below, so an oversized length cannot be narrowed
        // into a plausible one.
        if (length > rest_.size()) malformed();
        field.bytes = rest_.substr(0, static_cast<std::size_t>(length));
        rest_.remove_prefix(static_cast<std::size_t>(length));
        break;
      }
      default:
        malformed();  // groups (3, 4) are not used by onnx.proto
    }
    return true;
  }

 private:
  std::uint64_t varint() {
    std::uint64_t value = 0;
    // Seven bits per byte, lowest group first, until a byte has its top bit clear: 0xAC 0x02 gives
    // 44 + (2 << 7) = 300. Shifts run from 0 to 63, so a tenth byte that still continues is
    // malformed.
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) malformed();
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    malformed();
  }

  void skip(std::size_t count) {
    if (count > rest_.size()) malformed();
    rest_.remove_prefix(count);
  }

  std::string_view rest_;
};

// The first length-delimited field `number` of `message`, empty when absent.
std::string_view subMessage(std::string_view message, std::uint32_t number) {
  FieldReader reader(message);
  Field field;
  while (reader.next(field)) {
    if (field.number == number && field.wireType == kLengthDelimited) return field.bytes;
  }
  return {};
}

std::vector<std::int64_t> readShape(std::string_view shapeMessage) {
  std::vector<std::int64_t> shape;
  FieldReader reader(shapeMessage);
  Field field;
  while (reader.next(field)) {
    if (field.number != kShapeDim || field.wireType != kLengthDelimited) continue;
    // Stays -1 when the dimension has no numeric value, as with a symbolic one; shapeText prints
    // negatives as "?".
    std::int64_t size = -1;
    FieldReader dimension(field.bytes);
    Field part;
    while (dimension.next(part)) {
      if (part.number == kDimValue && part.wireType == kVarint) size = static_cast<std::int64_t>(part.varintValue);
    }
    shape.push_back(size);
  }
  return shape;
}

TensorSignature readValueInfo(std::string_view valueInfo) {
  TensorSignature tensor;
  FieldReader reader(valueInfo);
  Field field;
  while (reader.next(field)) {
    if (field.wireType != kLengthDelimited) continue;
    if (field.number == kValueInfoName) tensor.name = std::string(field.bytes);
    if (field.number == kValueInfoType) {
      // A missing level yields an empty view, which reads as a message without fields, so the
      // shape ends up empty.
      tensor.shape = readShape(subMessage(subMessage(field.bytes, kTypeTensor), kTensorTypeShape));
    }
  }
  return tensor;
}

}  // namespace

OnnxSignature readOnnxSignature(const std::string& modelBytes) {
  const std::string_view graph = subMessage(modelBytes, kModelGraph);
  if (graph.empty()) malformed();
  OnnxSignature signature;
  // Fields may come in any order, so an input can be judged only once all initializer names are
  // known.
  std::set<std::string> weights;
  std::vector<TensorSignature> declaredInputs;
  FieldReader reader(graph);
  Field field;
  while (reader.next(field)) {
    if (field.wireType != kLengthDelimited) continue;
    if (field.number == kGraphInput) declaredInputs.push_back(readValueInfo(field.bytes));
    if (field.number == kGraphOutput) signature.outputs.push_back(readValueInfo(field.bytes));
    if (field.number == kGraphInitializer) {
      FieldReader tensor(field.bytes);
      Field part;
      while (tensor.next(part)) {
        if (part.number == kTensorName && part.wireType == kLengthDelimited) weights.insert(std::string(part.bytes));
      }
    }
  }
  // Older files list their weights among the graph inputs as well.
  for (TensorSignature& input : declaredInputs) {
    if (weights.count(input.name) == 0) signature.inputs.push_back(std::move(input));
  }
  return signature;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return "scalar";
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += 'x';
    // {-1, 3, 640, 640} becomes "?x3x640x640".
    text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return text;
}

}  // namespace modelbench
