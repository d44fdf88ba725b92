// The inputs and outputs that an ONNX model file's graph declares, read from
// the file's protocol-buffer bytes: OpenCV 4.6 tells neither how many inputs
// a network has nor their names and declared shapes. Only the graph's
// inputs, outputs and initializer names and the model's metadata properties
// are read; nodes and weights are skipped without being read. Plain functions; safe on any thread.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace features {

// One input or output as the file declares it. A dimension is its size, or
// 0 when it is dynamic; `dimTexts` holds each as a message shows it (the
// size, the parameter's name, or "?").
struct DeclaredTensor {
  std::string name;
  bool hasShape = false;
  std::vector<long long> dims;
  std::vector<std::string> dimTexts;
};

struct DeclaredGraph {
  std::vector<DeclaredTensor> inputs;   // in file order, without those that are initializers (weights)
  std::vector<DeclaredTensor> outputs;  // in file order
  // The model's metadata_props, key and value, in file order.
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The graph declared by the ONNX model in `in` (read from its start) or in
// the file at `modelPath`. Nothing when it cannot be read or is not a
// well-formed ModelProto with a graph.
std::optional<DeclaredGraph> readDeclaredGraph(std::istream& in);
std::optional<DeclaredGraph> readDeclaredGraph(const std::string& modelPath);

// "1x3x640x640", with each dynamic dimension as its parameter's name or "?";
// empty for a shape without dimensions.
std::string shapeText(const DeclaredTensor& tensor);

}  // namespace features
