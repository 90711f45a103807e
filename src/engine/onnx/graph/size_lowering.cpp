/*
 * Turns the shape arithmetic behind one value into a flat list of steps. Lowering recurses from
 * the wanted value towards its inputs and appends a step once its inputs have theirs, so a step
 * refers to lower indices and the wanted value comes last. The first node that is not understood
 * makes the whole lowering fail.
 */
#include "engine/onnx/graph/size_lowering.h"

namespace alphacut::graph {
namespace {

// Bounds the recursion. It also ends a cycle in a malformed graph, since a value enters the memo
// after its inputs are done and would otherwise be lowered again without end.
constexpr int kMaxDepth = 64;

const std::map<std::string, SizeOp> kPlainOps = {
    {"Add", SizeOp::Add},     {"Sub", SizeOp::Sub},       {"Mul", SizeOp::Mul},
    {"Div", SizeOp::Div},     {"Floor", SizeOp::Floor},   {"Ceil", SizeOp::Ceil},
    {"Max", SizeOp::Max},     {"Min", SizeOp::Min},       {"Identity", SizeOp::Identity},
    {"Slice", SizeOp::Slice}, {"Concat", SizeOp::Concat}, {"Gather", SizeOp::Gather},
};

// Serves one lowering: after a failure program_ may hold steps of the abandoned attempt, and
// take() empties it. It keeps references to the graph and the shape sources, which must outlive
// it.
class Lowering {
 public:
  Lowering(const ModelGraph& graph, const std::map<std::string, size_t>& shape_sources)
      : graph_(graph), shape_sources_(shape_sources) {}

  // Index of the step computing `value`, appending the steps it needs.
  std::optional<size_t> lower(const std::string& value, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    // A value used several times gets one step. For Gather(Shape(src), i) the steps are Shape at
    // 0, the constant i at 1 and Gather at 2 with inputs {0, 1}; a second Gather on the same Shape
    // reuses step 0.
    if (const auto it = memo_.find(value); it != memo_.end()) return it->second;
    auto step = make_step(value, depth);
    if (!step) return std::nullopt;
    program_.steps.push_back(std::move(*step));
    memo_[value] = program_.steps.size() - 1;
    return program_.steps.size() - 1;
  }

  SizeProgram take() { return std::move(program_); }

 private:
  std::optional<SizeStep> make_step(const std::string& value, int depth) {
    SizeStep step;
    // An initializer of this name does not count as a graph input, so it falls through and is
    // lowered as a constant.
    if (value == "downsample_ratio" && graph_.is_graph_input(value)) {
      step.op = SizeOp::Ratio;
      return step;
    }
    // Must come before the producer lookup: describe does not know the Constant operator and would
    // refuse it.
    if (auto constant = graph_.constant(value)) {
      step.constant = std::move(*constant);
      return step;
    }
    const onnx::NodeProto* node = graph_.producer(value);
    if (node == nullptr || !node->domain().empty() || node->output_size() != 1) return std::nullopt;
    if (!describe(*node, step)) return std::nullopt;
    // Shape reads a tensor's shape, not its values: its input is not lowered.
    if (step.op == SizeOp::Shape) return step;
    for (const auto& input : node->input()) {
      // Skipping an omitted optional input would shift the later ones to wrong positions in
      // step.inputs, so the node is refused.
      if (input.empty()) return std::nullopt;
      const auto index = lower(input, depth + 1);
      if (!index) return std::nullopt;
      step.inputs.push_back(*index);
    }
    return step;
  }

  // The step's operation and attributes from the node; false for anything not understood.
  bool describe(const onnx::NodeProto& node, SizeStep& step) const {
    const std::string& op = node.op_type();
    if (op == "Shape") {
      if (!only_attributes(node, {"start", "end"}) || node.input_size() != 1) return false;
      const auto source = shape_sources_.find(node.input(0));
      if (source == shape_sources_.end()) return false;
      step.op = SizeOp::Shape;
      step.source = source->second;
      const auto start = int_attribute(node, "start");
      const auto end = int_attribute(node, "end");
      if (start || end) {
        step.has_range = true;
        step.start = start.value_or(0);
        // An open end is a number far above any rank; halving the maximum leaves room to add to it
        // without overflow. With start 2 and no end, the range runs from dimension 2 to the last.
        step.end = end.value_or(INT64_MAX / 2);
      }
      return true;
    }
    if (op == "Cast") {
      // "saturate" affects casts to 8-bit float types, so it can be ignored for the two targets
      // accepted below.
      if (!only_attributes(node, {"to", "saturate"})) return false;
      const auto to = int_attribute(node, "to");
      if (!to || (*to != onnx::TensorProto::FLOAT && *to != onnx::TensorProto::INT64)) return false;
      step.op = SizeOp::Cast;
      step.to_float = *to == onnx::TensorProto::FLOAT;
      return true;
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      if (!only_attributes(node, {"axes"})) return false;
      step.op = op == "Unsqueeze" ? SizeOp::Unsqueeze : SizeOp::Squeeze;
      // Before opset 13 the axes are an attribute, afterwards an optional second input. In the
      // second form step.axes stays unset and make_step lowers the input like any other.
      if (attribute(node, "axes") != nullptr) {
        step.axes = ints_attribute(node, "axes");
        if (!step.axes) return false;
      }
      return true;
    }
    const auto plain = kPlainOps.find(op);
    if (plain == kPlainOps.end()) return false;
    step.op = plain->second;
    if (op == "Concat") {
      const auto axis = int_attribute(node, "axis");
      // Shape values here have rank 0 or 1, and on rank 1 the axes 0 and -1 are the same.
      return only_attributes(node, {"axis"}) && axis && (*axis == 0 || *axis == -1);
    }
    if (op == "Gather") {
      const auto axis = int_attribute(node, "axis").value_or(0);
      return only_attributes(node, {"axis"}) && (axis == 0 || axis == -1);
    }
    // Slice's attribute form (before opset 10) is not taken.
    return node.attribute_size() == 0;
  }

  const ModelGraph& graph_;
  const std::map<std::string, size_t>& shape_sources_;
  SizeProgram program_;
  std::map<std::string, size_t> memo_;
};

}  // namespace

std::optional<SizeProgram> lower_size_value(const ModelGraph& graph, const std::string& value,
                                            const std::map<std::string, size_t>& shape_sources) {
  Lowering lowering(graph, shape_sources);
  // The index is not needed: the wanted value is the last step appended.
  if (!lowering.lower(value, 0)) return std::nullopt;
  return lowering.take();
}

}  // namespace alphacut::graph
