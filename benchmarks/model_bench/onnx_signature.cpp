/*
 * Turns a model's bytes into the names and shapes of its inputs and outputs, and formats a shape
 * as text. Both sides share one convention: the copying step stores an open dimension as -1, which
 * the formatting step shows as a question mark.
 */
#include "benchmarks/model_bench/onnx_signature.h"

#include <sstream>
#include <stdexcept>

#include "features/onnx_graph.h"

namespace modelbench {

namespace {

// An open dimension (0 in the declared graph) is -1 here.
std::vector<TensorSignature> signaturesOf(const std::vector<features::DeclaredTensor>& tensors) {
  std::vector<TensorSignature> signatures;
  for (const features::DeclaredTensor& tensor : tensors) {
    TensorSignature signature{tensor.name, {}};
    // Negative sizes become -1 as well, so {0, 3, 640} is stored as {-1, 3, 640}.
    for (long long dim : tensor.dims) signature.shape.push_back(dim > 0 ? dim : -1);
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

}  // namespace

OnnxSignature readOnnxSignature(const std::string& modelBytes) {
  std::istringstream in(modelBytes);
  const std::optional<features::DeclaredGraph> graph = features::readDeclaredGraph(in);
  if (!graph) throw std::runtime_error("not an ONNX model");
  return {signaturesOf(graph->inputs), signaturesOf(graph->outputs)};
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  // The loop would leave the text empty here.
  if (shape.empty()) return "scalar";
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += 'x';
    text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return text;
}

}  // namespace modelbench
