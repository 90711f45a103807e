/*
 * Scans an ONNX graph once and builds name-keyed maps from values to their producers, readers and
 * initializers, which the lookups then answer from. The index holds references and pointers into
 * the model it was built from, so that model must outlive it and stay unchanged. Constants from
 * initializers and Constant nodes both end up as a SizeValue, mostly through tensor_value, which
 * refuses data whose length disagrees with its shape. The free functions read node attributes by
 * name and check their declared type.
 */
#include "engine/onnx/graph/model_graph.h"

#include <cstring>

#include "base/half_float.h"

namespace alphacut::graph {
namespace {

// Bounds what is copied out of a model: size arithmetic needs a few numbers, and a weight tensor
// should be refused rather than read.
constexpr size_t kMaxConstantElements = 64;

// The byte length must match exactly: four int64 values need 32 bytes, and 31 or 33 give nothing.
// Copying with memcpy avoids assuming that the string's bytes are aligned for T, and it is skipped
// at zero elements, where data() may be null.
template <typename T>
std::optional<std::vector<T>> raw_values(const std::string& raw, size_t count) {
  if (raw.size() != count * sizeof(T)) return std::nullopt;
  std::vector<T> out(count);
  if (count > 0) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

}  // namespace

ModelGraph::ModelGraph(const onnx::ModelProto& model) : graph_(model.graph()) {
  for (const auto& import : model.opset_import()) {
    // ONNX treats the empty domain and "ai.onnx" as the same default operator set, so either
    // spelling sets the opset.
    if (import.domain().empty() || import.domain() == "ai.onnx") opset_ = import.version();
  }
  for (int i = 0; i < graph_.node_size(); ++i) {
    const auto& node = graph_.node(i);
    for (const auto& out : node.output()) {
      // An empty name marks an omitted optional output or input in ONNX; indexing it would link
      // unrelated nodes. If two nodes claim the same output name, the later one stays in the map.
      if (!out.empty()) producers_[out] = static_cast<size_t>(i);
    }
    for (const auto& in : node.input()) {
      if (!in.empty()) consumers_[in].push_back(static_cast<size_t>(i));
    }
  }
  // Must run before the inputs are gathered: a model may list an initializer among its inputs as a
  // default value, and such a name is left out of inputs_, so it counts as a constant and not as
  // something to feed.
  for (const auto& init : graph_.initializer()) initializers_[init.name()] = &init;
  for (const auto& input : graph_.input()) {
    if (initializers_.count(input.name()) == 0) inputs_.insert(input.name());
  }
}

const onnx::NodeProto* ModelGraph::producer(const std::string& value) const {
  const auto index = producer_index(value);
  return index ? &node(*index) : nullptr;
}

std::optional<size_t> ModelGraph::producer_index(const std::string& value) const {
  const auto it = producers_.find(value);
  if (it == producers_.end()) return std::nullopt;
  return it->second;
}

// Indices were added in ascending node order, so repeated reads by one node lie next to each other
// and comparing with the last entry is enough to drop them. For Mul(x, x) the index list holds the
// node twice and the result once.
std::vector<const onnx::NodeProto*> ModelGraph::consumers(const std::string& value) const {
  std::vector<const onnx::NodeProto*> out;
  const auto it = consumers_.find(value);
  if (it == consumers_.end()) return out;
  for (size_t index : it->second) {
    // A node that reads the value twice is one consumer.
    if (out.empty() || out.back() != &node(index)) out.push_back(&node(index));
  }
  return out;
}

const onnx::ValueInfoProto* ModelGraph::input_info(const std::string& name) const {
  if (!is_graph_input(name)) return nullptr;
  for (const auto& input : graph_.input()) {
    if (input.name() == name) return &input;
  }
  return nullptr;
}

const onnx::ValueInfoProto* ModelGraph::output_info(const std::string& name) const {
  for (const auto& output : graph_.output()) {
    if (output.name() == name) return &output;
  }
  return nullptr;
}

const onnx::TensorProto* ModelGraph::initializer(const std::string& name) const {
  const auto it = initializers_.find(name);
  return it == initializers_.end() ? nullptr : it->second;
}

// Looks for an initializer first, then for a Constant node of the default domain with exactly one
// attribute, since ONNX gives that operator one of several value forms. The scalar forms set rank
// 0; the list forms keep SizeValue's default rank.
std::optional<SizeValue> ModelGraph::constant(const std::string& name) const {
  if (const auto* init = initializer(name)) return tensor_value(*init);
  const auto* node = producer(name);
  if (node == nullptr || node->op_type() != "Constant" || !node->domain().empty() ||
      node->attribute_size() != 1) {
    return std::nullopt;
  }
  const auto& attr = node->attribute(0);
  SizeValue v;
  if (attr.name() == "value" && attr.has_t()) return tensor_value(attr.t());
  if (attr.name() == "value_int") {
    v.rank = 0;
    v.ints = {attr.i()};
  } else if (attr.name() == "value_ints") {
    v.ints.assign(attr.ints().begin(), attr.ints().end());
  } else if (attr.name() == "value_float") {
    v.is_float = true;
    v.rank = 0;
    v.floats = {attr.f()};
  } else if (attr.name() == "value_floats") {
    v.is_float = true;
    v.floats.assign(attr.floats().begin(), attr.floats().end());
  } else {
    return std::nullopt;
  }
  // The tensor form applies this limit inside tensor_value; the attribute lists are checked here.
  if (v.size() > kMaxConstantElements) return std::nullopt;
  return v;
}

std::optional<SizeValue> tensor_value(const onnx::TensorProto& tensor) {
  if (tensor.dims_size() > 1 || tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    return std::nullopt;
  }
  // No dimensions means a scalar, which holds one element. A shape of [0] gives count 0 and a
  // valid empty value.
  const int64_t count64 = tensor.dims_size() == 0 ? 1 : tensor.dims(0);
  // Tested in 64 bits before narrowing, with negatives refused first, so the later product of
  // count and element size cannot overflow.
  if (count64 < 0 || static_cast<uint64_t>(count64) > kMaxConstantElements) return std::nullopt;
  const auto count = static_cast<size_t>(count64);
  const bool raw = tensor.has_raw_data();
  SizeValue v;
  v.rank = tensor.dims_size();
  switch (tensor.data_type()) {
    case onnx::TensorProto::INT64: {
      auto values = raw ? raw_values<int64_t>(tensor.raw_data(), count)
                        : std::optional(std::vector<int64_t>(tensor.int64_data().begin(),
                                                             tensor.int64_data().end()));
      if (!values) return std::nullopt;
      v.ints = std::move(*values);
      break;
    }
    case onnx::TensorProto::INT32: {
      auto values = raw ? raw_values<int32_t>(tensor.raw_data(), count)
                        : std::optional(std::vector<int32_t>(tensor.int32_data().begin(),
                                                             tensor.int32_data().end()));
      if (!values) return std::nullopt;
      // Widened to 64 bits, so evaluation sees one integer type whichever of the two the model
      // used.
      v.ints.assign(values->begin(), values->end());
      break;
    }
    case onnx::TensorProto::FLOAT: {
      auto values = raw ? raw_values<float>(tensor.raw_data(), count)
                        : std::optional(std::vector<float>(tensor.float_data().begin(),
                                                           tensor.float_data().end()));
      if (!values) return std::nullopt;
      v.is_float = true;
      v.floats = std::move(*values);
      break;
    }
    case onnx::TensorProto::FLOAT16: {
      std::vector<uint16_t> bits;
      if (raw) {
        auto values = raw_values<uint16_t>(tensor.raw_data(), count);
        if (!values) return std::nullopt;
        bits = std::move(*values);
      } else {
        // Without raw data ONNX keeps half values as bit patterns in int32_data, so these are bits
        // to reinterpret and not numbers to convert: 15360 (0x3C00) becomes 1.0.
        for (int32_t b : tensor.int32_data()) bits.push_back(static_cast<uint16_t>(b));
      }
      v.is_float = true;
      for (uint16_t b : bits) v.floats.push_back(half_to_float(b));
      break;
    }
    default:
      return std::nullopt;
  }
  // The raw path has checked its length already; this catches typed fields whose element count
  // differs from the declared shape, such as dims [4] with three entries.
  if (v.size() != count) return std::nullopt;
  return v;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return &attr;
  }
  return nullptr;
}

bool only_attributes(const onnx::NodeProto& node, const std::set<std::string>& allowed) {
  for (const auto& attr : node.attribute()) {
    // An attribute with ref_attr_name takes its value from an enclosing function's parameter, so
    // the node itself does not hold the value.
    if (allowed.count(attr.name()) == 0 || !attr.ref_attr_name().empty()) return false;
  }
  return true;
}

std::optional<std::string> string_attribute(const onnx::NodeProto& node, const std::string& name) {
  const auto* attr = attribute(node, name);
  if (attr == nullptr || attr->type() != onnx::AttributeProto::STRING) return std::nullopt;
  return attr->s();
}

// The type is checked because protobuf returns 0 for an unset field, which would pass a wrongly
// typed attribute off as a real zero.
std::optional<int64_t> int_attribute(const onnx::NodeProto& node, const std::string& name) {
  const auto* attr = attribute(node, name);
  if (attr == nullptr || attr->type() != onnx::AttributeProto::INT) return std::nullopt;
  return attr->i();
}

std::optional<std::vector<int64_t>> ints_attribute(const onnx::NodeProto& node,
                                                   const std::string& name) {
  const auto* attr = attribute(node, name);
  if (attr == nullptr || attr->type() != onnx::AttributeProto::INTS) return std::nullopt;
  return std::vector<int64_t>(attr->ints().begin(), attr->ints().end());
}

// Tries `base`, then base_1, base_2 and so on until no producer, input or initializer has the
// name: with "x_f32" taken the result is "x_f32_1". Nothing is reserved, so two calls with the
// same base return the same name.
std::string unused_name(const ModelGraph& g, const std::string& base) {
  std::string name = base;
  for (int i = 1;
       g.producer(name) != nullptr || g.is_graph_input(name) || g.initializer(name) != nullptr;
       ++i) {
    name = base + "_" + std::to_string(i);
  }
  return name;
}

}  // namespace alphacut::graph
