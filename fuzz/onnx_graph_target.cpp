/*
 * Parses the bytes from memory as a network graph and, when one is returned, formats the shape of
 * each declared input and output, discarding the text.
 */
#include <sstream>

#include "features/onnx_graph.h"
#include "fuzz_targets.h"

namespace fuzzing {

void onnxGraph(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const std::optional<features::DeclaredGraph> graph = features::readDeclaredGraph(in);
  if (!graph) return;
  for (const features::DeclaredTensor& tensor : graph->inputs) features::shapeText(tensor);
  for (const features::DeclaredTensor& tensor : graph->outputs) features::shapeText(tensor);
}

}  // namespace fuzzing
