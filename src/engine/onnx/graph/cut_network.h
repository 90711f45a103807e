// The network between the head and the tail as a model of its own, serialised for the runtime.
#pragma once

#include <optional>
#include <string>

#include "engine/onnx/graph/model_graph.h"
#include "engine/onnx/graph/tail_match.h"

namespace alphacut::graph {

struct CutNetwork {
  std::string bytes;
  bool feeds_ratio = false;  // the cut part still reads "downsample_ratio"
  size_t crops_removed = 0;  // remove_no_op_crops at `fit`
  // Its f32 image input and f32 coefficient outputs.
  std::string image_input;
  std::string coefficient_a;
  std::string coefficient_b;
};

// Keeps the nodes that compute the coefficients and "r1o".."r4o" from the head's output (which
// becomes an input), "r1i".."r4i" and, if still read, "downsample_ratio". Nothing when the kept
// part would still read "src" or any node of the tail, holds subgraphs, or has external data.
// With `fit`, without the crops that cut nothing at that working resolution (remove_no_op_crops).
struct CropFit {
  int64_t height;
  int64_t width;
  float ratio;
};
std::optional<CutNetwork> cut_network(const onnx::ModelProto& model, const ModelGraph& graph,
                                      const std::string& head_output, const TailMatch& tail,
                                      std::string& why, std::optional<CropFit> fit = std::nullopt);

}  // namespace alphacut::graph
