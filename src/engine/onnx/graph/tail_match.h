// The refiner's tail in a model graph: the two coefficient upsamplings to the frame's size, the
// guide (the frame's RGB and their mean), out = A * guide + b split into the colour residual and
// the alpha, and the clamps of "fgr" and "pha".
#pragma once

#include <optional>
#include <set>
#include <string>

#include "engine/onnx/graph/model_graph.h"
#include "engine/onnx/rvm_split_plan.h"

namespace alphacut::graph {

struct TailMatch {
  std::string a_low;  // the coefficients at the working resolution
  std::string b_low;
  std::string a_sizes;  // the sizes inputs of their upsamplings
  std::string b_sizes;
  TailRule rule;  // all but the precision, which the plan sets from the model's image
  std::set<const onnx::NodeProto*> nodes;  // every node matched, for the cut to leave out
};

// Whether `node` is a Resize the engine reproduces: linear, half_pixel or pytorch_half_pixel,
// nothing else set that changes its result. Sets the coordinate transform.
bool linear_resize(const ModelGraph& graph, const onnx::NodeProto& node,
                   ResizeCoordinates& coordinates, std::string& why);

// The tail, found from the "pha" output back; nothing (with the reason in `why`) when any node or
// attribute is not exactly as expected.
std::optional<TailMatch> match_tail(const ModelGraph& graph, std::string& why);

}  // namespace alphacut::graph
