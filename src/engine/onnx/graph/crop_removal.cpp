#include "engine/onnx/graph/crop_removal.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "engine/onnx/graph/model_graph.h"
#include "engine/onnx/graph/size_lowering.h"
#include "engine/onnx/graph/tensor_shapes.h"
#include "engine/onnx/rvm_ports.h"

namespace alphacut::graph {
namespace {

constexpr int kMaxCropChain = 4;
constexpr int kMaxTypeDepth = 1000;

// Operators whose output has the element type of their first input.
const std::set<std::string> kSameType = {
    "Relu",       "HardSwish", "HardSigmoid", "Sigmoid", "Tanh",        "Identity",
    "Clip",       "Neg",       "Abs",         "Exp",     "Sqrt",        "Erf",
    "Floor",      "Ceil",      "LeakyRelu",   "Add",     "Sub",         "Mul",
    "Div",        "Max",       "Min",         "Conv",    "AveragePool", "GlobalAveragePool",
    "ReduceMean", "Concat",    "Split",       "Resize",  "Slice",       "Expand"};

// The element type of `value`, following its producers back to a cast, a constant or an input.
std::optional<int32_t> element_type(const ModelGraph& g, const std::string& value, int depth) {
  if (depth > kMaxTypeDepth) return std::nullopt;
  if (const auto* init = g.initializer(value)) return init->data_type();
  if (const auto* input = g.input_info(value)) return input->type().tensor_type().elem_type();
  const onnx::NodeProto* node = g.producer(value);
  if (node == nullptr || !node->domain().empty()) return std::nullopt;
  if (node->op_type() == "Cast") {
    const auto to = int_attribute(*node, "to");
    return to ? std::optional<int32_t>(static_cast<int32_t>(*to)) : std::nullopt;
  }
  if (node->op_type() == "Constant") {
    const auto* attr = attribute(*node, "value");
    return attr != nullptr && attr->has_t() ? std::optional<int32_t>(attr->t().data_type())
                                            : std::nullopt;
  }
  if (kSameType.count(node->op_type()) == 0 || node->input_size() == 0) return std::nullopt;
  return element_type(g, node->input(0), depth + 1);
}

bool all_equal(const std::optional<SizeValue>& value, int64_t wanted) {
  return value && !value->is_float &&
         std::all_of(value->ints.begin(), value->ints.end(),
                     [wanted](int64_t v) { return v == wanted; });
}

// A Slice from 0 in steps of 1 over constant axes, its one output no graph output.
bool plain_slice(const ModelGraph& g, const onnx::NodeProto& node) {
  if (node.op_type() != "Slice" || !node.domain().empty() || node.attribute_size() > 0 ||
      node.input_size() < 4 || node.output_size() != 1 || g.output_info(node.output(0))) {
    return false;
  }
  const auto starts = g.constant(node.input(1));
  const auto axes = g.constant(node.input(3));
  if (!all_equal(starts, 0) || !axes || axes->is_float || axes->size() != starts->size()) {
    return false;
  }
  return node.input_size() < 5 || node.input(4).empty() || all_equal(g.constant(node.input(4)), 1);
}

// The Concat a chain of plain slices from `node` ends in; null when the chain branches.
const onnx::NodeProto* crop_concat(const ModelGraph& g, const onnx::NodeProto& node, int depth) {
  const auto readers = g.consumers(node.output(0));
  if (readers.size() != 1 || depth > kMaxCropChain) return nullptr;
  const onnx::NodeProto& next = *readers[0];
  if (next.op_type() == "Concat" && next.domain().empty()) return &next;
  if (plain_slice(g, next) && next.input(0) == node.output(0)) {
    return crop_concat(g, next, depth + 1);
  }
  return nullptr;
}

// Whether the slice's ends are worked out from the shape of a tensor its Concat reads.
bool crops_to_skip(const ModelGraph& g, const onnx::NodeProto& slice) {
  const onnx::NodeProto* concat = crop_concat(g, slice, 0);
  if (concat == nullptr) return false;
  for (const auto& input : concat->input()) {
    if (input.empty()) continue;
    const auto program = lower_size_value(g, slice.input(2), {{input, 0}});
    if (program && std::any_of(program->steps.begin(), program->steps.end(),
                               [](const SizeStep& step) { return step.op == SizeOp::Shape; })) {
      return true;
    }
  }
  return false;
}

// Whether the crop copies single-precision values. On the CPU the runtime computes a half operator
// whose neighbours all compute in single precision in single precision too: without a half crop
// its Concat would be one, and would no longer round its inputs to half.
bool crops_floats(const ModelGraph& g, const onnx::NodeProto& slice) {
  return element_type(g, slice.input(0), 0) == onnx::TensorProto::FLOAT;
}

// Whether the slice keeps its whole input with the tensor shapes of one frame.
bool cuts_nothing(const ModelGraph& g, const onnx::NodeProto& slice, const ShapeMap& shapes,
                  float ratio) {
  const auto in = shapes.find(slice.input(0));
  const auto ends = size_value(g, slice.input(2), shapes, ratio);
  const auto axes = g.constant(slice.input(3));
  if (in == shapes.end() || !ends || ends->is_float || ends->ints.size() != axes->ints.size()) {
    return false;
  }
  const auto rank = static_cast<int64_t>(in->second.size());
  for (size_t i = 0; i < ends->ints.size(); ++i) {
    const int64_t axis = axes->ints[i] < 0 ? axes->ints[i] + rank : axes->ints[i];
    if (axis < 0 || axis >= rank || in->second[static_cast<size_t>(axis)] != ends->ints[i]) {
      return false;
    }
  }
  return true;
}

// The shapes of the first frame's tensors and of every later frame's, whose state has the shapes
// the first frame's state outputs had; nothing when the state's shapes do not settle.
std::optional<std::pair<ShapeMap, ShapeMap>> frame_shapes(const ModelGraph& g,
                                                          const std::string& image_input,
                                                          int64_t height, int64_t width,
                                                          float ratio) {
  ShapeMap inputs = {{image_input, {1, 3, height, width}}, {rvm::kRatioInput, {1}}};
  for (const char* name : rvm::kStateInputs) inputs[name] = {1, 1, 1, 1};
  ShapeMap first = tensor_shapes(g, inputs, ratio);
  for (size_t i = 0; i < 4; ++i) {
    const auto out = first.find(rvm::kStateOutputs[i]);
    if (out == first.end()) return std::nullopt;
    inputs[rvm::kStateInputs[i]] = out->second;
  }
  ShapeMap later = tensor_shapes(g, inputs, ratio);
  for (const char* name : rvm::kStateOutputs) {
    if (later.count(name) == 0 || later[name] != first[name]) return std::nullopt;
  }
  return std::make_pair(std::move(first), std::move(later));
}

// Drops the nodes whose outputs nothing reads (the graph is in topological order) and the
// initializers and value infos nothing refers to any more.
void drop_unread(onnx::GraphProto& graph) {
  std::set<std::string> read;
  for (const auto& output : graph.output()) read.insert(output.name());
  std::vector<bool> keep(static_cast<size_t>(graph.node_size()), false);
  for (int i = graph.node_size() - 1; i >= 0; --i) {
    const auto& node = graph.node(i);
    const bool used = std::any_of(node.output().begin(), node.output().end(),
                                  [&](const std::string& out) { return read.count(out) > 0; });
    if (!used) continue;
    keep[static_cast<size_t>(i)] = true;
    read.insert(node.input().begin(), node.input().end());
  }
  onnx::GraphProto kept;
  for (int i = 0; i < graph.node_size(); ++i) {
    if (keep[static_cast<size_t>(i)]) *kept.add_node() = std::move(*graph.mutable_node(i));
  }
  graph.mutable_node()->Swap(kept.mutable_node());
  auto* inits = graph.mutable_initializer();
  inits->erase(
      std::remove_if(inits->begin(), inits->end(),
                     [&](const onnx::TensorProto& t) { return read.count(t.name()) == 0; }),
      inits->end());
  auto* infos = graph.mutable_value_info();
  infos->erase(
      std::remove_if(infos->begin(), infos->end(),
                     [&](const onnx::ValueInfoProto& v) { return read.count(v.name()) == 0; }),
      infos->end());
}

// Takes the nodes at `crops` out, their readers reading their inputs instead.
void bypass(onnx::GraphProto& graph, const std::set<size_t>& crops) {
  std::map<std::string, std::string> source;
  onnx::GraphProto kept;
  for (int i = 0; i < graph.node_size(); ++i) {
    onnx::NodeProto& node = *graph.mutable_node(i);
    for (auto& input : *node.mutable_input()) {
      if (const auto it = source.find(input); it != source.end()) input = it->second;
    }
    if (crops.count(static_cast<size_t>(i)) > 0) {
      source[node.output(0)] = node.input(0);
    } else {
      *kept.add_node() = std::move(node);
    }
  }
  graph.mutable_node()->Swap(kept.mutable_node());
  drop_unread(graph);
}

}  // namespace

size_t remove_no_op_crops(onnx::ModelProto& model, const std::string& image_input, int64_t height,
                          int64_t width, float ratio, std::string& why) {
  std::set<size_t> crops;
  {
    const ModelGraph g(model);
    const auto shapes = frame_shapes(g, image_input, height, width, ratio);
    if (!shapes) {
      why = "the state's shapes are not worked out";
      return 0;
    }
    for (int i = 0; i < g.proto().node_size(); ++i) {
      const auto& node = g.proto().node(i);
      if (plain_slice(g, node) && crops_to_skip(g, node) && crops_floats(g, node) &&
          cuts_nothing(g, node, shapes->first, ratio) &&
          cuts_nothing(g, node, shapes->second, ratio)) {
        crops.insert(static_cast<size_t>(i));
      }
    }
  }
  if (crops.empty()) {
    why = "no crop cuts nothing at this size";
    return 0;
  }
  bypass(*model.mutable_graph(), crops);
  return crops.size();
}

}  // namespace alphacut::graph
