// The concrete shape of every tensor of a graph whose inputs' shapes are given, where the graph's
// operators let it be worked out exactly; what cannot be worked out is left unknown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/onnx/graph/model_graph.h"

namespace alphacut::graph {

using Shape = std::vector<int64_t>;
using ShapeMap = std::map<std::string, Shape>;

// Walks the graph's nodes in order from `inputs` (graph inputs by name) and its initializers.
// Only the default domain's shape-preserving, broadcasting, convolution, pooling, Concat, Split,
// Resize (integer scales or computed sizes), Slice, Expand and reduction operators with attributes
// that fix their output are followed; a value needing the graph's size arithmetic is evaluated with
// `ratio` as "downsample_ratio".
ShapeMap tensor_shapes(const ModelGraph& graph, const ShapeMap& inputs, float ratio);

// The value `name` computed by the graph's size arithmetic from the shapes in `shapes`; nothing
// when it is not lowered or does not evaluate.
std::optional<SizeValue> size_value(const ModelGraph& graph, const std::string& name,
                                    const ShapeMap& shapes, float ratio);

}  // namespace alphacut::graph
