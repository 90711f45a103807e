/*
 * Infers tensor shapes in one pass over the nodes, deriving each node's output shapes from those
 * already in a shared map. The map starts with the caller's input shapes and the initializers, and
 * grows as nodes are visited, so a node must come after the producers of its inputs. What cannot
 * be worked out exactly is left out of the map, and nodes that need it usually end up without a
 * shape as well. Operands that hold sizes, such as those of Resize, Slice and Expand, are computed
 * by size_value from the shapes known so far and the ratio.
 */
#include "engine/onnx/graph/tensor_shapes.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "engine/onnx/graph/size_lowering.h"

namespace alphacut::graph {
namespace {

using Shapes = std::vector<Shape>;

// Operators whose one output has the shape of their first input.
const std::set<std::string> kSameShape = {
    "Relu",  "HardSwish", "HardSigmoid", "Sigmoid",    "Tanh",      "Cast", "Identity",
    "Clip",  "Neg",       "Abs",         "Exp",        "Sqrt",      "Erf",  "Softplus",
    "Floor", "Ceil",      "Round",       "Reciprocal", "LeakyRelu", "Elu",  "Softsign"};
// Elementwise operators that broadcast all their inputs together.
const std::set<std::string> kBroadcast = {"Add", "Sub", "Mul", "Div",  "Pow",
                                          "Max", "Min", "Sum", "Mean", "Where"};

// Null means the shape is unknown, which differs from an empty shape: that is a scalar's.
const Shape* known(const ShapeMap& shapes, const std::string& name) {
  const auto it = shapes.find(name);
  return it == shapes.end() ? nullptr : &it->second;
}

// An INTS attribute, `fallback` when absent; nothing when present with another type.
std::optional<Shape> ints_or(const onnx::NodeProto& node, const std::string& name, Shape fallback) {
  if (attribute(node, name) == nullptr) return fallback;
  return ints_attribute(node, name);
}

// A list of integers computed from known shapes, where g.constant would accept constants alone. A
// float result is refused, not rounded.
std::optional<Shape> ints_value(const ModelGraph& g, const std::string& name,
                                const ShapeMap& shapes, float ratio) {
  auto value = size_value(g, name, shapes, ratio);
  if (!value || value->is_float) return std::nullopt;
  return std::move(value->ints);
}

// Aligns the shapes at their last dimension and treats missing leading ones as 1. {1, 4, 1, 8}
// with {4, 6, 1} gives {1, 4, 6, 8}; extents that differ with neither being 1 give nothing.
std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()), 1);
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    out[out.size() - 1 - i] = x == 1 ? y : x;
  }
  return out;
}

// One spatial extent of a convolution or pooling window.
std::optional<int64_t> window_extent(int64_t in, int64_t kernel, int64_t stride, int64_t dilation,
                                     int64_t pad_begin, int64_t pad_end, bool ceil_mode) {
  if (kernel < 1 || stride < 1 || dilation < 1 || pad_begin < 0 || pad_end < 0) {
    return std::nullopt;
  }
  // The room left for the window to move: the padded input less the dilated kernel's reach,
  // dilation * (kernel - 1) + 1. With in 7, kernel 3, stride 2 and pads of 1, it is 7 + 2 - 2 - 1
  // = 6, so 6 / 2 + 1 = 4 positions. A negative value means the window does not fit even once.
  const int64_t span = in + pad_begin + pad_end - dilation * (kernel - 1) - 1;
  if (span < 0) return std::nullopt;
  const int64_t down = span / stride + 1;
  if (!ceil_mode) return down;
  // With in 5, kernel 2, stride 3 and pads of 1, span is 5, so down is 2 and up is 3. The third
  // window would start at 6, which is in + pad_begin, so the size is refused.
  const int64_t up = (span + stride - 1) / stride + 1;
  // Runtimes differ on a last window that starts in the end padding: only sizes they agree on.
  if (up != down && (up - 1) * stride >= in + pad_begin) return std::nullopt;
  return up;
}

// Shared by convolution and pooling, which differ in where the kernel and the output channels come
// from. `in` is batch, channels, then one extent for each kernel dimension.
std::optional<Shape> window_shape(const onnx::NodeProto& node, const Shape& in, const Shape& kernel,
                                  int64_t channels) {
  const size_t n = kernel.size();
  if (in.size() != n + 2) return std::nullopt;
  // Other auto_pad modes work out the padding themselves, so the pads attribute would not describe
  // the real window.
  if (attribute(node, "auto_pad") != nullptr &&
      string_attribute(node, "auto_pad").value_or("") != "NOTSET") {
    return std::nullopt;
  }
  const auto strides = ints_or(node, "strides", Shape(n, 1));
  const auto dilations = ints_or(node, "dilations", Shape(n, 1));
  const auto pads = ints_or(node, "pads", Shape(2 * n, 0));
  const auto ceil_mode = int_attribute(node, "ceil_mode").value_or(0);
  if (!strides || !dilations || !pads || strides->size() != n || dilations->size() != n ||
      pads->size() != 2 * n) {
    return std::nullopt;
  }
  Shape out = {in[0], channels};
  for (size_t i = 0; i < n; ++i) {
    // ONNX lists all the begin pads before the end pads, so dimension i uses entries i and i + n.
    const auto extent = window_extent(in[i + 2], kernel[i], (*strides)[i], (*dilations)[i],
                                      (*pads)[i], (*pads)[i + n], ceil_mode != 0);
    if (!extent) return std::nullopt;
    out.push_back(*extent);
  }
  return out;
}

// Reads only the stored dimensions, never the data. A Constant counts only when it holds a tensor
// in "value"; its other attribute forms give nothing.
std::optional<Shape> tensor_dims(const ModelGraph& g, const std::string& name) {
  if (const auto* init = g.initializer(name))
    return Shape(init->dims().begin(), init->dims().end());
  const onnx::NodeProto* node = g.producer(name);
  if (node == nullptr || node->op_type() != "Constant") return std::nullopt;
  const auto* value = attribute(*node, "value");
  if (value == nullptr || !value->has_t()) return std::nullopt;
  return Shape(value->t().dims().begin(), value->t().dims().end());
}

std::optional<Shape> conv_shape(const ModelGraph& g, const onnx::NodeProto& node, const Shape& in) {
  const auto weights = node.input_size() > 1 ? tensor_dims(g, node.input(1)) : std::nullopt;
  if (!weights || weights->size() < 3) return std::nullopt;
  // Convolution weights are laid out as output channels, input channels per group, then the
  // kernel. So the kernel can be read from the weights when kernel_shape is absent, and dimension
  // 0 is the output's channel count whatever the grouping.
  const Shape kernel =
      ints_attribute(node, "kernel_shape").value_or(Shape(weights->begin() + 2, weights->end()));
  return window_shape(node, in, kernel, (*weights)[0]);
}

std::optional<Shape> pool_shape(const onnx::NodeProto& node, const Shape& in) {
  const auto kernel = ints_attribute(node, "kernel_shape");
  // The rank check protects in[1] below. A MaxPool that also returns indices has two outputs and
  // is not followed.
  if (!kernel || in.size() < 2 || node.output_size() != 1) return std::nullopt;
  return window_shape(node, in, *kernel, in[1]);
}

// Maps an axis in [-rank, rank) to [0, rank). For rank 4, -1 becomes 3, while 4 and -5 give
// nothing. Callers index shapes with the result, so it must be checked first.
std::optional<int64_t> axis_of(int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) return std::nullopt;
  return axis < 0 ? axis + r : axis;
}

std::optional<Shape> reduce_shape(const ModelGraph& g, const onnx::NodeProto& node,
                                  const Shape& in) {
  if (int_attribute(node, "noop_with_empty_axes").value_or(0) != 0) return std::nullopt;
  // The axes come from the attribute in older opsets and from a constant second input in newer
  // ones. An input that is not an integer constant gives nothing, as falling through would reduce
  // every dimension.
  std::optional<Shape> axes = ints_attribute(node, "axes");
  if (!axes && node.input_size() > 1 && !node.input(1).empty()) {
    const auto value = g.constant(node.input(1));
    if (!value || value->is_float) return std::nullopt;
    axes = value->ints;
  }
  std::set<int64_t> reduced;
  // Runs only when neither the attribute nor the input was given, in which case all dimensions are
  // reduced.
  for (size_t i = 0; !axes && i < in.size(); ++i) reduced.insert(static_cast<int64_t>(i));
  for (int64_t axis : axes.value_or(Shape{})) {
    const auto normal = axis_of(axis, in.size());
    if (!normal) return std::nullopt;
    reduced.insert(*normal);
  }
  // For {1, 32, 18, 32} reduced over 2 and 3, the result is {1, 32, 1, 1} with keepdims and {1,
  // 32} without.
  const bool keep = int_attribute(node, "keepdims").value_or(1) != 0;
  Shape out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (reduced.count(static_cast<int64_t>(i)) == 0) {
      out.push_back(in[i]);
    } else if (keep) {
      out.push_back(1);
    }
  }
  return out;
}

std::optional<Shape> concat_shape(const onnx::NodeProto& node, const ShapeMap& shapes) {
  std::optional<Shape> out;
  std::optional<int64_t> axis;
  for (const auto& input : node.input()) {
    const Shape* shape = known(shapes, input);
    if (shape == nullptr) return std::nullopt;
    if (!out) {
      out = *shape;
      // The first input fixes the rank and the axis. ONNX requires the axis, so a missing one
      // becomes INT64_MAX, which axis_of rejects for being out of range.
      axis = axis_of(int_attribute(node, "axis").value_or(INT64_MAX), shape->size());
      if (!axis) return std::nullopt;
      continue;
    }
    // The remaining inputs must agree with the first everywhere but on the axis, where extents add
    // up: {1, 3, 8, 8} and {1, 1, 8, 8} along 1 give {1, 4, 8, 8}.
    if (shape->size() != out->size()) return std::nullopt;
    for (size_t i = 0; i < out->size(); ++i) {
      if (static_cast<int64_t>(i) == *axis) {
        (*out)[i] += (*shape)[i];
      } else if ((*out)[i] != (*shape)[i]) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// One shape for each output, or an empty list when the sizes are unknown or inconsistent.
Shapes split_shapes(const ModelGraph& g, const onnx::NodeProto& node, const Shape& in) {
  const auto axis = axis_of(int_attribute(node, "axis").value_or(0), in.size());
  if (!axis || attribute(node, "num_outputs") != nullptr) return {};
  std::optional<Shape> sizes = ints_attribute(node, "split");
  if (!sizes && node.input_size() > 1 && !node.input(1).empty()) {
    const auto value = g.constant(node.input(1));
    if (!value || value->is_float) return {};
    sizes = value->ints;
  }
  const auto parts = static_cast<int64_t>(node.output_size());
  if (!sizes) {
    // Without explicit sizes the axis must divide evenly: 8 over two outputs gives 4 and 4, while
    // 7 gives nothing. Testing parts first avoids a division by zero.
    if (parts == 0 || in[*axis] % parts != 0) return {};
    sizes = Shape(static_cast<size_t>(parts), in[*axis] / parts);
  }
  int64_t total = 0;
  for (int64_t size : *sizes) total += size;
  if (static_cast<int64_t>(sizes->size()) != parts || total != in[*axis]) return {};
  Shapes out;
  for (int64_t size : *sizes) {
    out.push_back(in);
    out.back()[*axis] = size;
  }
  return out;
}

// Sizes from the "sizes" input, or the input's extents times whole-number scales.
std::optional<Shape> resize_shape(const ModelGraph& g, const onnx::NodeProto& node, const Shape& in,
                                  const ShapeMap& shapes, float ratio) {
  // With an axes attribute, sizes and scales would cover only some dimensions, and other aspect
  // ratio policies change the requested size. The code below assumes one entry for each dimension,
  // used as it stands.
  if (attribute(node, "axes") != nullptr ||
      string_attribute(node, "keep_aspect_ratio_policy").value_or("stretch") != "stretch") {
    return std::nullopt;
  }
  if (node.input_size() > 3 && !node.input(3).empty()) {
    auto sizes = ints_value(g, node.input(3), shapes, ratio);
    if (!sizes || sizes->size() != in.size()) return std::nullopt;
    return sizes;
  }
  if (node.input_size() < 3 || node.input(2).empty()) return std::nullopt;
  const auto scales = size_value(g, node.input(2), shapes, ratio);
  if (!scales || !scales->is_float || scales->floats.size() != in.size()) return std::nullopt;
  Shape out;
  for (size_t i = 0; i < in.size(); ++i) {
    const float scale = scales->floats[i];
    // Whole scales make the product exact, with no rounding to reproduce: {1, 16, 9, 16} by {1, 1,
    // 2, 2} gives {1, 16, 18, 32}. The negated range test also turns away NaN, and it runs before
    // the cast to an integer, which needs a finite value.
    if (!(scale >= 1.0f && scale <= 64.0f) || std::floor(scale) != scale) return std::nullopt;
    out.push_back(in[i] * static_cast<int64_t>(scale));
  }
  return out;
}

std::optional<Shape> slice_shape(const ModelGraph& g, const onnx::NodeProto& node, const Shape& in,
                                 const ShapeMap& shapes, float ratio) {
  // Before opset 10 Slice kept its bounds in attributes; only the form with inputs is handled.
  if (node.attribute_size() > 0 || node.input_size() < 3) return std::nullopt;
  const auto value = [&](int index) -> std::optional<Shape> {
    if (node.input_size() <= index || node.input(index).empty()) return std::nullopt;
    return ints_value(g, node.input(index), shapes, ratio);
  };
  const auto starts = value(1);
  const auto ends = value(2);
  if (!starts || !ends || starts->size() != ends->size()) return std::nullopt;
  Shape axes;
  for (size_t i = 0; i < starts->size(); ++i) axes.push_back(static_cast<int64_t>(i));
  // Without an axes input, the starts apply to dimensions 0, 1, 2 and so on. Axes or steps that
  // are given but cannot be computed become an empty list, which the length check below rejects
  // when there is anything to slice, so the defaults never stand in for them.
  if (node.input_size() > 3 && !node.input(3).empty()) axes = value(3).value_or(Shape{});
  const Shape steps = node.input_size() > 4 && !node.input(4).empty() ? value(4).value_or(Shape{})
                                                                      : Shape(starts->size(), 1);
  if (axes.size() != starts->size() || steps.size() != starts->size()) return std::nullopt;
  Shape out = in;
  for (size_t i = 0; i < axes.size(); ++i) {
    const auto axis = axis_of(axes[i], in.size());
    if (!axis || steps[i] < 1) return std::nullopt;  // reversed slices are not followed
    const int64_t dim = in[*axis];
    // Negative positions count from the end, and anything beyond the extent is pulled back to it.
    // This handles the customary INT64_MAX for "to the end".
    const auto clamp = [dim](int64_t v) {
      return std::clamp(v < 0 ? v + dim : v, int64_t{0}, dim);
    };
    const int64_t begin = clamp((*starts)[i]);
    const int64_t end = clamp((*ends)[i]);
    // Rounds up, as a last partial step still yields an element. With extent 10, start 1, end
    // INT64_MAX and step 3, it is (10 - 1 + 2) / 3 = 3, for positions 1, 4 and 7. An empty range
    // gives 0.
    out[*axis] = end > begin ? (end - begin + steps[i] - 1) / steps[i] : 0;
  }
  return out;
}

// Picks the rule for the operator and returns one shape per output, or an empty list when the
// shape is unknown or the operator is not handled.
Shapes node_shapes(const ModelGraph& g, const onnx::NodeProto& node, const ShapeMap& shapes,
                   float ratio) {
  const std::string& op = node.op_type();
  // Comes before the input check because a Constant has no inputs and would be dropped there.
  if (op == "Constant") {
    const auto dims = tensor_dims(g, node.output(0));
    return dims ? Shapes{*dims} : Shapes{};
  }
  if (node.input_size() == 0 || node.input(0).empty()) return {};
  const Shape* first = known(shapes, node.input(0));
  if (first == nullptr) return {};
  const Shape& in = *first;
  std::optional<Shape> out;
  if (kSameShape.count(op) > 0) {
    out = in;
  } else if (kBroadcast.count(op) > 0) {
    out = in;
    for (const auto& input : node.input()) {
      const Shape* shape = known(shapes, input);
      // One unknown or incompatible input makes the result unknown, and the test of `out` keeps it
      // so for the inputs that follow. The first input is folded in twice, which changes nothing.
      out = shape != nullptr && out ? broadcast(*out, *shape) : std::nullopt;
    }
  } else if (op == "Conv") {
    out = conv_shape(g, node, in);
  } else if (op == "AveragePool" || op == "MaxPool") {
    out = pool_shape(node, in);
  } else if ((op == "GlobalAveragePool" || op == "GlobalMaxPool") && in.size() > 2) {
    out = in;
    std::fill(out->begin() + 2, out->end(), 1);
  } else if (op == "ReduceMean" || op == "ReduceMax" || op == "ReduceMin" || op == "ReduceSum") {
    out = reduce_shape(g, node, in);
  } else if (op == "Concat") {
    out = concat_shape(node, shapes);
  } else if (op == "Split") {
    // Returns directly, since the check at the end admits only nodes with a single output.
    return split_shapes(g, node, in);
  } else if (op == "Resize") {
    out = resize_shape(g, node, in, shapes, ratio);
  } else if (op == "Slice") {
    out = slice_shape(g, node, in, shapes, ratio);
  } else if (op == "Expand" && node.input_size() == 2) {
    const auto target = ints_value(g, node.input(1), shapes, ratio);
    // Expand broadcasts both ways, so a 1 in the target keeps the input's extent and the result
    // can be larger than the target.
    if (target) out = broadcast(in, *target);
  }
  if (!out || node.output_size() != 1) return {};
  return {*out};
}

}  // namespace

std::optional<SizeValue> size_value(const ModelGraph& g, const std::string& name,
                                    const ShapeMap& shapes, float ratio) {
  std::map<std::string, size_t> sources;
  std::vector<std::vector<int64_t>> list;
  for (const auto& [tensor, shape] : shapes) {
    // The program refers to tensors by their position in `list`, so each index must be taken
    // before its shape is appended. Both are rebuilt on every call, which lets the lowering use
    // shapes derived since the last one.
    sources.emplace(tensor, list.size());
    list.push_back(shape);
  }
  const auto program = lower_size_value(g, name, sources);
  if (!program) return std::nullopt;
  return evaluate(*program, list, ratio);
}

ShapeMap tensor_shapes(const ModelGraph& g, const ShapeMap& inputs, float ratio) {
  ShapeMap shapes = inputs;
  for (const auto& init : g.proto().initializer()) {
    // emplace does not overwrite, so a shape the caller passed in wins over an initializer of the
    // same name.
    shapes.emplace(init.name(), Shape(init.dims().begin(), init.dims().end()));
  }
  for (const auto& node : g.proto().node()) {
    // Operators outside the standard domain may share a name with a standard one and behave
    // differently, so their outputs stay unknown.
    if (!node.domain().empty()) continue;
    const Shapes outputs = node_shapes(g, node, shapes, ratio);
    for (size_t k = 0; k < outputs.size() && k < static_cast<size_t>(node.output_size()); ++k) {
      const std::string& name = node.output(static_cast<int>(k));
      // An empty name marks an optional output that the model leaves out. Storing it would give a
      // shape to the empty names that stand for omitted inputs.
      if (!name.empty()) shapes[name] = outputs[k];
    }
  }
  return shapes;
}

}  // namespace alphacut::graph
