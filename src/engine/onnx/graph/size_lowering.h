// Lifts the shape arithmetic that computes one value out of a graph into a SizeProgram.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/onnx/graph/model_graph.h"
#include "engine/onnx/size_program.h"

namespace alphacut::graph {

// The program that computes `value` from the shapes of the tensors in `shape_sources` (name to
// shape index), the graph input "downsample_ratio" and constants. Nothing when any node on the way
// is not one of the supported shape operations with exactly the attributes it understands.
std::optional<SizeProgram> lower_size_value(const ModelGraph& graph, const std::string& value,
                                            const std::map<std::string, size_t>& shape_sources);

}  // namespace alphacut::graph
