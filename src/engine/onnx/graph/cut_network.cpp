/*
 * Copies the part of a model that lies between the head's output and the tail's two coefficients
 * into a new ONNX model and serialises it. A backward walk from the coefficients and the state
 * outputs picks the nodes; checks on what those nodes read then decide whether the part can stand
 * alone. Nodes come first, then initializers, edge casts, inputs, outputs and value types, and
 * last the optional crop removal, which works on the finished model. A refusal leaves its reason
 * in `why`.
 */
#include "engine/onnx/graph/cut_network.h"

#include <set>
#include <string>
#include <vector>

#include "engine/onnx/graph/crop_removal.h"
#include "engine/onnx/rvm_ports.h"

namespace alphacut::graph {
namespace {

// Indices of the nodes the outputs need, walking back from them; the head's output is an input.
std::optional<std::set<size_t>> needed_nodes(const ModelGraph& g,
                                             const std::vector<std::string>& outputs,
                                             const std::string& head_output) {
  // Ordered by node index, so iterating the result follows the source graph's order however the
  // walk reached the nodes.
  std::set<size_t> kept;
  std::vector<std::string> pending(outputs.begin(), outputs.end());
  while (!pending.empty()) {
    const std::string value = std::move(pending.back());
    pending.pop_back();
    if (value.empty() || value == head_output) continue;
    const auto index = g.producer_index(value);
    // A value without a producer is a graph input or an initializer and ends the walk there; a
    // node already in the set is not expanded twice, so shared branches cost one visit.
    if (!index || !kept.insert(*index).second) continue;
    for (const auto& input : g.node(*index).input()) pending.push_back(input);
  }
  return kept;
}

// A body, as in If or Loop, can read outer values by name without listing them as node inputs, so
// neither needed_nodes nor the `read` set would see those reads.
bool has_subgraph(const onnx::NodeProto& node) {
  for (const auto& attr : node.attribute()) {
    if (attr.has_g() || attr.graphs_size() > 0) return true;
  }
  return false;
}

onnx::ValueInfoProto tensor_info(const std::string& name, int32_t elem_type, int rank) {
  onnx::ValueInfoProto info;
  info.set_name(name);
  auto* tensor = info.mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(elem_type);
  auto* shape = tensor->mutable_shape();
  // Each dimension is added without a value: the rank is fixed and the sizes stay open, so one
  // model takes different frame sizes.
  for (int i = 0; i < rank; ++i) shape->add_dim();
  return info;
}

// A Cast node from `from` to `to`; at the front of the graph when `first` (it feeds the rest).
void add_cast(onnx::GraphProto& graph, const std::string& from, const std::string& to, int32_t type,
              bool first) {
  onnx::NodeProto* node = graph.add_node();
  node->set_op_type("Cast");
  node->add_input(from);
  node->add_output(to);
  onnx::AttributeProto* attr = node->add_attribute();
  attr->set_name("to");
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(type);
  if (first) {
    // Neighbour swaps carry the new last node to the front and keep the others in order: A, B, C,
    // cast becomes cast, A, B, C. ONNX wants nodes in topological order, so a cast that feeds the
    // rest has to precede it.
    for (int i = graph.node_size() - 1; i > 0; --i) graph.mutable_node()->SwapElements(i, i - 1);
  }
}

}  // namespace

std::optional<CutNetwork> cut_network(const onnx::ModelProto& model, const ModelGraph& g,
                                      const std::string& head_output, const TailMatch& tail,
                                      std::string& why, std::optional<CropFit> fit) {
  const auto& source = g.proto();
  if (source.sparse_initializer_size() > 0) {
    why = "the model has sparse initializers";
    return std::nullopt;
  }
  std::vector<std::string> outputs = {tail.a_low, tail.b_low};
  for (const char* name : rvm::kStateOutputs) outputs.emplace_back(name);
  const auto kept = needed_nodes(g, outputs, head_output);
  if (!kept) return std::nullopt;

  CutNetwork cut;
  std::set<std::string> read;
  for (size_t index : *kept) {
    const auto& node = g.node(index);
    // Compares node addresses, so `tail` must have been matched on this same `g`.
    if (tail.nodes.count(&node) > 0 || has_subgraph(node)) {
      why = "the network between the ends uses the tail or holds subgraphs";
      return std::nullopt;
    }
    for (const auto& input : node.input()) read.insert(input);
  }
  // The walk stopped at the head's output, so a read of "src" here means another path to the image
  // that bypasses the head.
  if (read.count("src") > 0) {
    why = "the network between the ends reads the full-size image";
    return std::nullopt;
  }
  cut.feeds_ratio = read.count(rvm::kRatioInput) > 0;

  onnx::ModelProto out;
  out.set_ir_version(model.ir_version());
  *out.mutable_opset_import() = model.opset_import();
  *out.mutable_functions() = model.functions();
  out.set_producer_name(model.producer_name());
  onnx::GraphProto& graph = *out.mutable_graph();
  graph.set_name(source.name());
  for (size_t index : *kept) *graph.add_node() = g.node(index);  // std::set keeps graph order
  for (const auto& init : source.initializer()) {
    if (read.count(init.name()) == 0) continue;
    // External weights are found relative to the model's file, and a model passed on as bytes has
    // no such place.
    if (init.data_location() == onnx::TensorProto::EXTERNAL) {
      why = "the model keeps weights in external files";
      return std::nullopt;
    }
    *graph.add_initializer() = init;
  }
  // Half-precision networks get single-precision ends: the runtime's CPU kernels compute a half
  // network in single precision between casts it inserts, and casts at the cut's edges let it
  // keep the head's image and the coefficients unrounded there, as it does in the whole graph.
  const int32_t elem = g.input_info("src")->type().tensor_type().elem_type();
  cut.image_input = head_output;
  cut.coefficient_a = tail.a_low;
  cut.coefficient_b = tail.b_low;
  if (elem == onnx::TensorProto::FLOAT16) {
    // Names are tested against the whole source graph, so a cast's new value cannot collide with
    // one that the kept nodes use.
    cut.image_input = unused_name(g, head_output + "_f32");
    cut.coefficient_a = unused_name(g, tail.a_low + "_f32");
    cut.coefficient_b = unused_name(g, tail.b_low + "_f32");
    add_cast(graph, cut.image_input, head_output, onnx::TensorProto::FLOAT16, true);
    add_cast(graph, tail.a_low, cut.coefficient_a, onnx::TensorProto::FLOAT, false);
    add_cast(graph, tail.b_low, cut.coefficient_b, onnx::TensorProto::FLOAT, false);
  }
  *graph.add_input() = tensor_info(cut.image_input, onnx::TensorProto::FLOAT, 4);
  // The lookups are dereferenced, so the caller must have established that these inputs, and the
  // state outputs below, exist; contract_holds does this when planning.
  for (const char* name : rvm::kStateInputs) *graph.add_input() = *g.input_info(name);
  if (cut.feeds_ratio) *graph.add_input() = *g.input_info(rvm::kRatioInput);
  *graph.add_output() = tensor_info(cut.coefficient_a, onnx::TensorProto::FLOAT, 4);
  *graph.add_output() = tensor_info(cut.coefficient_b, onnx::TensorProto::FLOAT, 4);
  for (const char* name : rvm::kStateOutputs) *graph.add_output() = *g.output_info(name);
  std::set<std::string> produced;
  for (const auto& node : graph.node()) produced.insert(node.output().begin(), node.output().end());
  for (const auto& info : source.value_info()) {
    // Without the half-precision casts a_low and b_low are graph outputs already declared above,
    // and a second declaration here would duplicate them.
    if (produced.count(info.name()) > 0 && info.name() != tail.a_low && info.name() != tail.b_low) {
      *graph.add_value_info() = info;
    }
  }
  if (fit) {
    std::string kept;  // a network that keeps its crops is no failure
    cut.crops_removed =
        remove_no_op_crops(out, cut.image_input, fit->height, fit->width, fit->ratio, kept);
  }
  if (!out.SerializeToString(&cut.bytes)) {
    why = "the cut network does not serialise";
    return std::nullopt;
  }
  return cut;
}

}  // namespace alphacut::graph
