/*
 * Walks the protocol-buffer bytes of an ONNX model and collects the tensors and metadata it
 * declares. WireReader decodes keys, lengths and values; readMessage loops over one message's
 * fields and offers each to a callback, which reads it, often by descending through
 * readSubMessage, or declines it so that it is skipped. All levels share the one stream position,
 * so a callback must consume exactly the field it accepts. A failure at any depth travels up as
 * false and ends in an empty result. Initializer names are gathered during the walk and taken out
 * of the inputs only after it.
 */
#include "features/onnx_graph.h"

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace features {

namespace {

// Field numbers of onnx.proto.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kModelMetadataProps = 14;
// Numbers are unique only within their own message (1 serves six constants here), so a callback
// must test just those of the message it reads.
constexpr std::uint32_t kEntryKey = 1;
constexpr std::uint32_t kEntryValue = 2;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;
constexpr std::uint32_t kGraphSparseInitializer = 15;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kSparseTensorValues = 1;
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint32_t kValueInfoType = 2;
constexpr std::uint32_t kTypeTensor = 1;
constexpr std::uint32_t kTensorTypeShape = 2;
constexpr std::uint32_t kShapeDim = 1;
constexpr std::uint32_t kDimValue = 1;
constexpr std::uint32_t kDimParam = 2;

// Wire types, the low three bits of a key: they tell how a field's length is found, so even an
// unknown field can be stepped over.
constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWire64 = 1;
constexpr std::uint32_t kWireLength = 2;
constexpr std::uint32_t kWire32 = 5;

// Reads the wire format from a stream, one field at a time, up to the end of
// the message being read. Every read reports failure instead of throwing.
class WireReader {
 public:
  explicit WireReader(std::istream& in) : in(in) {}

  // A failed stream gives -1, which becomes the largest 64-bit value and so counts as past any
  // real end.
  std::uint64_t position() { return static_cast<std::uint64_t>(in.tellg()); }

  // Seven bits per byte, lowest group first; a set high bit means another byte follows. Bytes AC
  // 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
  bool readVarint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int byte = in.get();
      if (byte == std::char_traits<char>::eof()) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    // Ten bytes, the most a 64-bit value takes, and still a continuation bit: broken.
    return false;
  }

  // The key of the next field before `end`; false at `end` or when broken.
  bool nextField(std::uint64_t end, std::uint32_t& number, std::uint32_t& wireType) {
    if (!in || position() >= end) return false;
    std::uint64_t key = 0;
    if (!readVarint(key)) return false;
    // Key 0x3A (58) splits into number 58 >> 3 = 7 and wire type 58 & 7 = 2, a model's graph.
    number = static_cast<std::uint32_t>(key >> 3);
    wireType = static_cast<std::uint32_t>(key & 7);
    return true;
  }

  // For a length-delimited field: where its bytes end, within `outerEnd`.
  bool fieldEnd(std::uint64_t outerEnd, std::uint64_t& end) {
    std::uint64_t length = 0;
    if (!readVarint(length)) return false;
    end = position() + length;
    // The first test catches a huge length that wraps round 64 bits, the second a field that
    // reaches beyond its enclosing message.
    return end >= position() && end <= outerEnd;
  }

  // The length is checked against `outerEnd` before the resize, so a corrupt one cannot ask for
  // more memory than the enclosing message has bytes.
  bool readString(std::uint64_t outerEnd, std::string& value) {
    std::uint64_t end = 0;
    if (!fieldEnd(outerEnd, end)) return false;
    value.resize(static_cast<std::size_t>(end - position()));
    return static_cast<bool>(in.read(value.data(), static_cast<std::streamsize>(value.size())));
  }

  // Expects the stream just behind the key. For a length-delimited field `ignored` receives the
  // end position, and the seek jumps there.
  bool skip(std::uint64_t outerEnd, std::uint32_t wireType) {
    std::uint64_t ignored = 0;
    switch (wireType) {
      case kWireVarint:
        return readVarint(ignored);
      case kWire64:
        return seek(position() + 8, outerEnd);
      case kWire32:
        return seek(position() + 4, outerEnd);
      case kWireLength:
        return fieldEnd(outerEnd, ignored) && seek(ignored, outerEnd);
      default:
        return false;  // groups: not used by ONNX
    }
  }

  // The bound is tested here because seeking a file beyond its end need not fail by itself.
  bool seek(std::uint64_t to, std::uint64_t outerEnd) {
    if (to > outerEnd) return false;
    in.seekg(static_cast<std::streamoff>(to));
    return static_cast<bool>(in);
  }

 private:
  std::istream& in;
};

// Reads the fields of one message up to `end`. `onField(number, wireType,
// end)` reads a field it wants and returns whether that worked, or returns
// nothing to have the field skipped. False when the message is broken.
template <class OnField>
bool readMessage(WireReader& reader, std::uint64_t end, OnField onField) {
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;
  while (reader.nextField(end, number, wireType)) {
    const std::optional<bool> handled = onField(number, wireType, end);
    // A callback that returns nothing must not have consumed any bytes, since skip() starts from
    // where the key ended.
    if (handled.has_value() ? !*handled : !reader.skip(end, wireType)) return false;
  }
  // nextField returns false at the end and for a broken key alike; only the position tells them
  // apart. It also catches a varint that ran over `end`.
  return reader.position() == end;
}

// Reads a length-delimited sub-message with `onField`, as readMessage.
template <class OnField>
bool readSubMessage(WireReader& reader, std::uint64_t outerEnd, OnField onField) {
  std::uint64_t end = 0;
  return reader.fieldEnd(outerEnd, end) && readMessage(reader, end, onField);
}

// The fields each callback below reads, by message; every other field is
// skipped. `end` is where the message being read ends.
using Field = std::optional<bool>;

// Pushes one entry to both lists even for an empty dimension, so `dims` and `dimTexts` stay the
// same length.
bool readDimension(WireReader& reader, std::uint64_t outerEnd, DeclaredTensor& input) {
  long long value = 0;
  std::string param;
  const bool ok = readSubMessage(reader, outerEnd, [&](std::uint32_t number, std::uint32_t wireType,
                                                       std::uint64_t end) -> Field {
    if (number == kDimValue && wireType == kWireVarint) {
      std::uint64_t raw = 0;
      if (!reader.readVarint(raw)) return false;
      value = static_cast<long long>(raw);
      return true;
    }
    if (number == kDimParam && wireType == kWireLength) return reader.readString(end, param);
    return std::nullopt;
  });
  // 640 gives 640 and "640"; a parameter "batch" gives 0 and "batch"; a bare 0 or -1 gives 0 and
  // "?".
  const bool fixed = value > 0;
  input.dims.push_back(fixed ? value : 0);
  input.dimTexts.push_back(fixed ? std::to_string(value) : !param.empty() ? param : "?");
  return ok;
}

// ValueInfoProto { name, type: TypeProto { tensor_type: Tensor { shape:
// TensorShapeProto { dim: Dimension { dim_value | dim_param }... } } } }
bool readValueInfo(WireReader& reader, std::uint64_t outerEnd, DeclaredTensor& input) {
  // The callbacks are defined innermost first, as each captures the next deeper one by reference.
  auto onShape = [&](std::uint32_t number, std::uint32_t wireType, std::uint64_t end) -> Field {
    if (number == kShapeDim && wireType == kWireLength) return readDimension(reader, end, input);
    return std::nullopt;
  };
  auto onTensorType = [&](std::uint32_t number, std::uint32_t wireType, std::uint64_t end) -> Field {
    if (number != kTensorTypeShape || wireType != kWireLength) return std::nullopt;
    // Set even when the shape holds no dimensions, which tells a declared scalar from a tensor
    // without a declared shape.
    input.hasShape = true;
    return readSubMessage(reader, end, onShape);
  };
  auto onType = [&](std::uint32_t number, std::uint32_t wireType, std::uint64_t end) -> Field {
    if (number != kTypeTensor || wireType != kWireLength) return std::nullopt;
    return readSubMessage(reader, end, onTensorType);
  };
  return readSubMessage(reader, outerEnd, [&](std::uint32_t number, std::uint32_t wireType,
                                              std::uint64_t end) -> Field {
    if (number == kValueInfoName && wireType == kWireLength) return reader.readString(end, input.name);
    if (number == kValueInfoType && wireType == kWireLength) return readSubMessage(reader, end, onType);
    return std::nullopt;
  });
}

// TensorProto { name, ... }: adds the name to `names`.
bool readTensorName(WireReader& reader, std::uint64_t outerEnd, std::set<std::string>& names) {
  return readSubMessage(reader, outerEnd, [&](std::uint32_t number, std::uint32_t wireType,
                                              std::uint64_t end) -> Field {
    if (number != kTensorName || wireType != kWireLength) return std::nullopt;
    std::string name;
    if (!reader.readString(end, name)) return false;
    names.insert(name);
    return true;
  });
}

// StringStringEntryProto { key, value }: appended to `entries`.
bool readEntry(WireReader& reader, std::uint64_t outerEnd, std::vector<std::pair<std::string, std::string>>& entries) {
  std::pair<std::string, std::string> entry;
  const bool ok = readSubMessage(reader, outerEnd, [&](std::uint32_t number, std::uint32_t wireType,
                                                       std::uint64_t end) -> Field {
    if (wireType != kWireLength) return std::nullopt;
    if (number == kEntryKey) return reader.readString(end, entry.first);
    if (number == kEntryValue) return reader.readString(end, entry.second);
    return std::nullopt;
  });
  // Appended even after a failed read, which is harmless: the caller then drops the whole graph. A
  // missing key or value stays empty.
  entries.push_back(std::move(entry));
  return ok;
}

}  // namespace

std::optional<DeclaredGraph> readDeclaredGraph(std::istream& in) {
  // The outermost message carries no length of its own, so the file's size serves as its end; the
  // stream must therefore be seekable.
  in.seekg(0, std::ios::end);
  const std::uint64_t fileEnd = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  WireReader reader(in);

  // Held apart from `graph.inputs` until the walk is over, because an initializer may follow the
  // input of the same name.
  std::vector<DeclaredTensor> inputs;
  DeclaredGraph graph;
  std::set<std::string> initializers;
  // A sparse tensor has no name field of its own here; the name is taken from its values tensor.
  auto onSparseTensor = [&](std::uint32_t number, std::uint32_t wireType, std::uint64_t end) -> Field {
    if (number != kSparseTensorValues || wireType != kWireLength) return std::nullopt;
    return readTensorName(reader, end, initializers);
  };
  auto onGraph = [&](std::uint32_t number, std::uint32_t wireType, std::uint64_t end) -> Field {
    if (wireType != kWireLength) return std::nullopt;
    if (number == kGraphInput) {
      // Added before it is read, so the callbacks fill it in place; nothing else grows the vector
      // meanwhile, and the reference stays valid.
      inputs.emplace_back();
      return readValueInfo(reader, end, inputs.back());
    }
    if (number == kGraphOutput) {
      graph.outputs.emplace_back();
      return readValueInfo(reader, end, graph.outputs.back());
    }
    if (number == kGraphInitializer) return readTensorName(reader, end, initializers);
    if (number == kGraphSparseInitializer) return readSubMessage(reader, end, onSparseTensor);
    return std::nullopt;
  };
  bool sawGraph = false;
  const bool ok = readMessage(reader, fileEnd, [&](std::uint32_t number, std::uint32_t wireType,
                                                   std::uint64_t end) -> Field {
    if (wireType != kWireLength) return std::nullopt;
    if (number == kModelMetadataProps) return readEntry(reader, end, graph.metadata);
    if (number != kModelGraph) return std::nullopt;
    sawGraph = true;
    return readSubMessage(reader, end, onGraph);
  });
  // `sawGraph` is needed as well: an empty file is a well-formed message without fields, and an
  // unseekable stream also passes readMessage, its position and `fileEnd` both being -1.
  if (!ok || !sawGraph) return std::nullopt;

  // Older exporters list the weights among the graph's inputs as well.
  for (DeclaredTensor& input : inputs) {
    if (initializers.count(input.name) == 0) graph.inputs.push_back(std::move(input));
  }
  return graph;
}

std::optional<DeclaredGraph> readDeclaredGraph(const std::string& modelPath) {
  // Binary mode, since newline translation would alter bytes and upset the positions.
  std::ifstream in(modelPath, std::ios::binary);
  if (!in) return std::nullopt;
  return readDeclaredGraph(in);
}

std::string shapeText(const DeclaredTensor& tensor) {
  std::string shape;
  // Texts from readDimension are never empty, so `shape` is empty only before the first one:
  // "batch", "3", "640" become "batchx3x640".
  for (const std::string& dim : tensor.dimTexts) shape += (shape.empty() ? "" : "x") + dim;
  return shape;
}


}  // namespace features
