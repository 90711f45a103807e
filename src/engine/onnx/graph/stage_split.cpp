/*
 * Splits a cut network into an encoder, which runs without the recurrent state, and a decoder,
 * which does the rest. Nodes are classed by what they depend on, and the values that pass from
 * state-free nodes to state-dependent ones form the boundary. split_stages finds that boundary and
 * a first encoder; stage_models then needs the same network bytes, that split and the boundary's
 * element types to build the final pair. The order of `boundary` ties the two calls together, as
 * types and crossing values are matched by position.
 */
#include "engine/onnx/graph/stage_split.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/onnx/graph/model_graph.h"

namespace alphacut::graph {
namespace {

const std::set<std::string> kStateInputs = {"r1i", "r2i", "r3i", "r4i"};

// Constant: computed from initializers and Constant nodes alone. Early: reads the image or the
// ratio but not the state. Late: reads the state, through any path.
enum class Kind { Constant, Early, Late };

bool parse(std::string_view bytes, onnx::ModelProto& model, std::string& why) {
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    why = "the cut network does not parse";
    return false;
  }
  return true;
}

// Operators whose every run gives other values: a copy in each part would not agree.
bool draws_at_random(const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  // rfind with position 0 is a prefix test, so RandomNormal and RandomUniformLike both match.
  return op.rfind("Random", 0) == 0 || op == "Multinomial" || op == "Bernoulli";
}

// Each node's kind, in graph order. Nothing unless the nodes are in topological order and a node
// without inputs is a Constant.
std::optional<std::vector<Kind>> classify(const ModelGraph& g, std::string& why) {
  const auto& graph = g.proto();
  std::map<std::string, Kind> kinds;
  for (const auto& init : graph.initializer()) kinds[init.name()] = Kind::Constant;
  for (const auto& input : graph.input()) {
    // An input that also has an initializer keeps the Constant kind it was given above.
    if (!g.is_graph_input(input.name())) continue;
    kinds[input.name()] = kStateInputs.count(input.name()) > 0 ? Kind::Late : Kind::Early;
  }
  std::vector<Kind> result;
  for (const auto& node : graph.node()) {
    // A Constant node has no inputs, so the loop below does not run for it and it keeps the
    // starting kind, Constant.
    if ((node.input_size() == 0 && node.op_type() != "Constant") || draws_at_random(node)) {
      why = "a node of the network makes values of its own";
      return std::nullopt;
    }
    Kind kind = Kind::Constant;
    for (const auto& input : node.input()) {
      if (input.empty()) continue;
      const auto it = kinds.find(input);
      // Inputs and initializers are entered beforehand and outputs as their node is passed, so an
      // unknown name is a value read before it is made.
      if (it == kinds.end()) {
        why = "the network's nodes are not in order";
        return std::nullopt;
      }
      // Relies on the enumerators' order Constant, Early, Late: the strongest dependency wins. A
      // node that reads a weight, an image feature and "r1i" is Late, and so is whatever reads its
      // output.
      kind = std::max(kind, it->second);
    }
    for (const auto& output : node.output()) {
      if (!output.empty()) kinds[output] = kind;
    }
    result.push_back(kind);
  }
  return result;
}

// The nodes that compute `wanted`, walking back until a value in `given`, a graph input or an
// initializer; in graph order.
std::set<size_t> needed_nodes(const ModelGraph& g, const std::vector<std::string>& wanted,
                              const std::set<std::string>& given) {
  std::set<size_t> kept;
  std::vector<std::string> pending(wanted.begin(), wanted.end());
  while (!pending.empty()) {
    const std::string value = std::move(pending.back());
    pending.pop_back();
    if (value.empty() || given.count(value) > 0) continue;
    const auto index = g.producer_index(value);
    // Stops at values without a producer, which are inputs and initializers, and at nodes already
    // visited.
    if (!index || !kept.insert(*index).second) continue;
    for (const auto& input : g.node(*index).input()) pending.push_back(input);
  }
  return kept;
}

onnx::ValueInfoProto named(const std::string& name) {
  onnx::ValueInfoProto info;
  info.set_name(name);
  return info;
}

// The value's declared type where the network has one, else its name alone (the runtime infers
// the type of an output).
onnx::ValueInfoProto declared(const ModelGraph& g, const std::string& name) {
  for (const auto& info : g.proto().value_info()) {
    if (info.name() == name) return info;
  }
  return named(name);
}

// A model of `nodes` of the cut network with the given interface; the initializers and the
// declared types of values that the nodes read or make.
onnx::ModelProto part_model(const onnx::ModelProto& cut, const ModelGraph& g,
                            const std::set<size_t>& nodes,
                            const std::vector<onnx::ValueInfoProto>& inputs,
                            const std::vector<onnx::ValueInfoProto>& outputs,
                            const std::vector<onnx::NodeProto>& first = {},
                            const std::vector<onnx::NodeProto>& last = {}) {
  onnx::ModelProto out;
  out.set_ir_version(cut.ir_version());
  *out.mutable_opset_import() = cut.opset_import();
  *out.mutable_functions() = cut.functions();
  out.set_producer_name(cut.producer_name());
  onnx::GraphProto& graph = *out.mutable_graph();
  graph.set_name(cut.graph().name());
  // Filled from `nodes` alone. The casts in `first` and `last` read values that cross the
  // boundary, not weights, so they need no initializers collected for them.
  std::set<std::string> read;
  std::set<std::string> made;
  // `first`, the chosen nodes and `last` are added in this order to stay topological: casts that
  // feed the part go ahead of it, casts of its results behind it.
  for (const auto& node : first) *graph.add_node() = node;
  for (size_t index : nodes) {
    const auto& node = g.node(index);
    *graph.add_node() = node;
    read.insert(node.input().begin(), node.input().end());
    made.insert(node.output().begin(), node.output().end());
  }
  for (const auto& node : last) *graph.add_node() = node;
  for (const auto& init : cut.graph().initializer()) {
    if (read.count(init.name()) > 0) *graph.add_initializer() = init;
  }
  for (const auto& info : inputs) *graph.add_input() = info;
  for (const auto& info : outputs) {
    *graph.add_output() = info;
    // An output already carries its type in its own declaration, so it is taken out of the values
    // that get a value_info entry.
    made.erase(info.name());
  }
  for (const auto& info : cut.graph().value_info()) {
    if (made.count(info.name()) > 0) *graph.add_value_info() = info;
  }
  return out;
}

// A Cast of one of the network's inputs, directly or through other such casts: the decoder makes
// its own copy rather than read the encoder's. In one session the runtime drops a half cast before
// operators it computes in single precision, so the decoder's operators see the input unrounded;
// a boundary value would be rounded.
bool casts_an_input(const ModelGraph& g, const onnx::NodeProto& node) {
  if (node.op_type() != "Cast" || !node.domain().empty() || node.input_size() != 1) return false;
  if (g.is_graph_input(node.input(0))) return true;
  const onnx::NodeProto* before = g.producer(node.input(0));
  // Follows a chain of casts back to its start. The recursion ends because classify has already
  // required topological order, which rules out cycles.
  return before != nullptr && casts_an_input(g, *before);
}

onnx::NodeProto cast(const std::string& from, const std::string& to, int32_t type) {
  onnx::NodeProto node;
  node.set_op_type("Cast");
  node.add_input(from);
  node.add_output(to);
  onnx::AttributeProto* attr = node.add_attribute();
  attr->set_name("to");
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(type);
  return node;
}

// Sets the element type but no shape, as a boundary value's size varies with the frame.
onnx::ValueInfoProto typed(const std::string& name, int32_t type) {
  onnx::ValueInfoProto info = named(name);
  info.mutable_type()->mutable_tensor_type()->set_elem_type(type);
  return info;
}

// The encoder's nodes and inputs.
std::set<size_t> encoder_nodes(const onnx::ModelProto& cut, const ModelGraph& g,
                               const std::vector<std::string>& boundary,
                               std::vector<std::string>& input_names,
                               std::vector<onnx::ValueInfoProto>& inputs) {
  // Nothing is given, so the walk runs all the way back to the inputs and initializers.
  const auto nodes = needed_nodes(g, boundary, {});
  std::set<std::string> reads;
  for (size_t index : nodes)
    reads.insert(g.node(index).input().begin(), g.node(index).input().end());
  for (const auto& input : cut.graph().input()) {
    // Names and declarations are appended together and in the network's input order, so both lists
    // agree by position and both callers get the same interface.
    if (g.is_graph_input(input.name()) && reads.count(input.name()) > 0) {
      input_names.push_back(input.name());
      inputs.push_back(input);
    }
  }
  return nodes;
}

}  // namespace

std::optional<StageSplit> split_stages(std::string_view cut_model, std::string& why) {
  onnx::ModelProto cut;
  if (!parse(cut_model, cut, why)) return std::nullopt;
  const ModelGraph g(cut);
  const auto kinds = classify(g, why);
  if (!kinds) return std::nullopt;
  for (const auto& output : cut.graph().output()) {
    // Kinds are indexed by node position, which producer_index returns. An output without a
    // producer, being an input or an initializer passed through, is refused along with Constant
    // and Early ones.
    const auto index = g.producer_index(output.name());
    if (!index || (*kinds)[*index] != Kind::Late) {
      why = "an output of the network does not depend on the state";
      return std::nullopt;
    }
  }
  // What the state-dependent nodes read, from whichever source; the next loop keeps the Early part
  // of it.
  std::set<std::string> late_reads;
  for (size_t i = 0; i < kinds->size(); ++i) {
    if ((*kinds)[i] == Kind::Late) {
      late_reads.insert(g.node(i).input().begin(), g.node(i).input().end());
    }
  }
  StageSplit split;
  for (size_t i = 0; i < kinds->size(); ++i) {
    // Constant nodes are passed over because the decoder recomputes them from its own copies, as
    // it does with casts of inputs. For Conv giving a, Relu(a) giving b, and Concat(b, r1i), the
    // boundary is b alone: no Late node reads a.
    if ((*kinds)[i] != Kind::Early || casts_an_input(g, g.node(i))) continue;
    for (const auto& output : g.node(i).output()) {
      if (!output.empty() && late_reads.count(output) > 0) split.boundary.push_back(output);
    }
  }
  // Without a crossing value there is no work that could run ahead of the state, so a split would
  // gain nothing.
  if (split.boundary.empty()) {
    why = "nothing of the network runs before the state is read";
    return std::nullopt;
  }
  std::vector<onnx::ValueInfoProto> inputs;
  const auto nodes = encoder_nodes(cut, g, split.boundary, split.encoder_inputs, inputs);
  std::vector<onnx::ValueInfoProto> outputs;
  // A value without a declared type goes out by name alone, which is why stage_models is told the
  // element types by its caller and does not look them up.
  for (const auto& name : split.boundary) outputs.push_back(declared(g, name));
  const auto encoder = part_model(cut, g, nodes, inputs, outputs);
  if (!encoder.SerializeToString(&split.encoder)) {
    why = "the encoder does not serialise";
    return std::nullopt;
  }

  std::vector<std::string> wanted;
  for (const auto& output : cut.graph().output()) wanted.push_back(output.name());
  const std::set<std::string> given(split.boundary.begin(), split.boundary.end());
  std::set<std::string> decoder_reads;
  // With the boundary given, the walk collects the Late nodes plus the Constant nodes and input
  // casts they need. An input behind such a cast is therefore listed for the decoder even if the
  // encoder reads it too.
  for (size_t index : needed_nodes(g, wanted, given)) {
    decoder_reads.insert(g.node(index).input().begin(), g.node(index).input().end());
  }
  for (const auto& input : cut.graph().input()) {
    if (g.is_graph_input(input.name()) && decoder_reads.count(input.name()) > 0) {
      split.decoder_inputs.push_back(input.name());
    }
  }
  return split;
}

std::optional<StageModels> stage_models(std::string_view cut_model, const StageSplit& split,
                                        std::span<const int32_t> boundary_types, std::string& why) {
  // Types are matched to boundary values by position, so a differing count means they belong to
  // another split.
  if (boundary_types.size() != split.boundary.size()) {
    why = "the encoder's outputs are not the boundary";
    return std::nullopt;
  }
  onnx::ModelProto cut;
  if (!parse(cut_model, cut, why)) return std::nullopt;
  const ModelGraph g(cut);
  StageModels models;
  std::vector<onnx::NodeProto> widen;
  std::vector<onnx::NodeProto> narrow;
  std::vector<onnx::ValueInfoProto> crossing;
  for (size_t i = 0; i < split.boundary.size(); ++i) {
    const std::string& name = split.boundary[i];
    // Values of other types cross under their own name and need no cast on either side.
    if (boundary_types[i] != onnx::TensorProto::FLOAT16) {
      models.boundary.push_back(name);
      crossing.push_back(typed(name, boundary_types[i]));
      continue;
    }
    models.widened = true;
    // A half value "x" crosses as "x_f32": the encoder ends with a cast from x to x_f32, and the
    // decoder starts with a cast from x_f32 back to x, so the decoder's nodes keep reading the
    // name they had.
    const std::string wide = unused_name(g, name + "_f32");
    widen.push_back(cast(name, wide, onnx::TensorProto::FLOAT));
    narrow.push_back(cast(wide, name, onnx::TensorProto::FLOAT16));
    models.boundary.push_back(wide);
    crossing.push_back(typed(wide, onnx::TensorProto::FLOAT));
  }

  std::vector<std::string> encoder_inputs;
  std::vector<onnx::ValueInfoProto> inputs;
  const auto nodes = encoder_nodes(cut, g, split.boundary, encoder_inputs, inputs);
  // The widening casts go last because they read what the encoder's nodes make; the crossing
  // values become its outputs.
  const auto encoder = part_model(cut, g, nodes, inputs, crossing, {}, widen);

  std::vector<std::string> wanted;
  std::vector<onnx::ValueInfoProto> outputs;
  for (const auto& output : cut.graph().output()) {
    wanted.push_back(output.name());
    outputs.push_back(output);
  }
  // The list is reused for the decoder, which is possible because the encoder's model already
  // holds copies.
  inputs.clear();
  for (const auto& name : split.decoder_inputs) {
    // The names come from `split`, so a missing one shows that it was made from a different
    // network.
    const auto* info = g.input_info(name);
    if (info == nullptr) {
      why = "the decoder reads an input the network does not have";
      return std::nullopt;
    }
    inputs.push_back(*info);
  }
  // The decoder takes the network's own inputs first, in decoder_inputs order, and then the
  // crossing values in boundary order.
  inputs.insert(inputs.end(), crossing.begin(), crossing.end());
  const std::set<std::string> given(split.boundary.begin(), split.boundary.end());
  // The walk uses the original boundary names, not the widened ones: the nodes read the originals,
  // and the narrowing casts placed first make them again.
  const auto decoder =
      part_model(cut, g, needed_nodes(g, wanted, given), inputs, outputs, narrow, {});
  if (!encoder.SerializeToString(&models.encoder) || !decoder.SerializeToString(&models.decoder)) {
    why = "the stages do not serialise";
    return std::nullopt;
  }
  return models;
}

}  // namespace alphacut::graph
