// The declared inputs and outputs of an ONNX model file, as the bench shows
// them: names and shapes as the file's graph states them (read by
// features/onnx_graph.h, since OpenCV 4.6 does not expose them). Plain
// functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelbench {

// One input or output of the graph. A dimension the file leaves open (a
// named parameter such as "batch", or no value at all) is -1.
struct TensorSignature {
  std::string name;
  std::vector<std::int64_t> shape;
};

struct OnnxSignature {
  std::vector<TensorSignature> inputs;   // graph inputs that are not weights, in file order
  std::vector<TensorSignature> outputs;  // graph outputs, in file order
};

// The signature held in `modelBytes` (the whole content of a .onnx file).
// Throws std::runtime_error "not an ONNX model" when the bytes are not a
// well-formed protobuf ModelProto with a graph.
OnnxSignature readOnnxSignature(const std::string& modelBytes);

// "1x3x640x640"; an open dimension shows as "?"; a shape without
// dimensions as "scalar".
std::string shapeText(const std::vector<std::int64_t>& shape);

}  // namespace modelbench
