// A read-only index over an ONNX graph: who produces and who reads each value, constants, graph
// inputs, attributes. Only the graph analysis sees protobuf types.
#pragma once

#include <onnx/onnx_pb.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/onnx/size_program.h"

namespace alphacut::graph {

class ModelGraph {
 public:
  explicit ModelGraph(const onnx::ModelProto& model);

  const onnx::GraphProto& proto() const { return graph_; }
  // The default domain's opset, 0 when the model does not import it.
  int64_t opset() const { return opset_; }

  const onnx::NodeProto* producer(const std::string& value) const;
  // The node at `index` in the graph's order.
  const onnx::NodeProto& node(size_t index) const { return graph_.node(static_cast<int>(index)); }
  std::optional<size_t> producer_index(const std::string& value) const;
  std::vector<const onnx::NodeProto*> consumers(const std::string& value) const;
  bool is_graph_input(const std::string& name) const { return inputs_.count(name) > 0; }
  const onnx::ValueInfoProto* input_info(const std::string& name) const;
  const onnx::ValueInfoProto* output_info(const std::string& name) const;
  const onnx::TensorProto* initializer(const std::string& name) const;

  // The value of a small constant (an initializer or a Constant node's output) of int or float
  // type, rank 0 or 1. Half-precision constants are widened to float.
  std::optional<SizeValue> constant(const std::string& name) const;

 private:
  const onnx::GraphProto& graph_;
  int64_t opset_ = 0;
  std::map<std::string, size_t> producers_;
  std::map<std::string, std::vector<size_t>> consumers_;
  std::map<std::string, const onnx::TensorProto*> initializers_;
  std::set<std::string> inputs_;
};

// Attribute lookup; nothing when absent.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name);
// Whether every attribute of `node` is one of `allowed`.
// `base`, or `base` with a number appended, whichever no value of `g` has.
std::string unused_name(const ModelGraph& g, const std::string& base);

bool only_attributes(const onnx::NodeProto& node, const std::set<std::string>& allowed);
std::optional<std::string> string_attribute(const onnx::NodeProto& node, const std::string& name);
std::optional<int64_t> int_attribute(const onnx::NodeProto& node, const std::string& name);
std::optional<std::vector<int64_t>> ints_attribute(const onnx::NodeProto& node,
                                                   const std::string& name);

// A small tensor's values (int32/int64/float/half/double), rank 0 or 1, at most 64 elements.
std::optional<SizeValue> tensor_value(const onnx::TensorProto& tensor);

}  // namespace alphacut::graph
