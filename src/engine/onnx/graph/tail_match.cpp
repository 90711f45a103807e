/*
 * Recognises the refiner's tail by walking back from the "pha" output through each value's
 * producer, and collects the nodes and parameters it finds in one TailMatch. The walk goes through
 * Clip and Split to the Add and Mul of the affine step, then to the guide and the two Resize
 * nodes. The foreground branch is tried last, because it must start from the Split already found,
 * and its absence does not fail the match. Helpers write into the shared result as they go, so its
 * contents count only when match_tail returns it.
 */
#include "engine/onnx/graph/tail_match.h"

#include <limits>

namespace alphacut::graph {
namespace {

// Takes null, so the result of a producer lookup can be passed straight in. The domain must be
// empty, which is ONNX's standard operator set, so a custom operator of the same name does not
// match.
bool is_op(const onnx::NodeProto* node, const char* op) {
  return node != nullptr && node->op_type() == op && node->domain().empty();
}

// A scalar (or one-element) float constant.
std::optional<float> scalar(const ModelGraph& g, const std::string& name) {
  // The element count is checked before floats[0] is read, so an empty constant gives nothing.
  const auto v = g.constant(name);
  if (!v || !v->is_float || v->size() != 1) return std::nullopt;
  return v->floats[0];
}

// An int list given as an attribute before `input_since` and as input `index` from then on.
std::optional<std::vector<int64_t>> ints_operand(const ModelGraph& g, const onnx::NodeProto& node,
                                                 const std::string& name, int64_t input_since,
                                                 int index) {
  // ReduceMean's axes became an input in opset 18 and Split's sizes in opset 13. From then on the
  // operand must be a constant, since a computed list cannot be compared with the expected one.
  if (g.opset() < input_since) return ints_attribute(node, name);
  if (node.input_size() <= index || node.input(index).empty()) return std::nullopt;
  const auto v = g.constant(node.input(index));
  if (!v || v->is_float) return std::nullopt;
  return v->ints;
}

// Both spellings name the same axis in a rank 4 NCHW tensor: -3 + 4 = 1.
bool channel_axis(int64_t axis) {
  return axis == 1 || axis == -3;
}

// Clip's bounds: optional constant inputs. (Bounds as attributes exist only before opset 11,
// whose Resize has no half-pixel transforms, so such a model never gets this far.)
bool clip_bounds(const ModelGraph& g, const onnx::NodeProto& clip, float& low, float& high) {
  if (clip.attribute_size() != 0 || clip.input_size() > 3) return false;
  // A bound that is left out stays infinite, so that side does not clamp. A bound that is present
  // but not a scalar constant fails the match.
  low = -std::numeric_limits<float>::infinity();
  high = std::numeric_limits<float>::infinity();
  if (clip.input_size() > 1 && !clip.input(1).empty()) {
    const auto v = scalar(g, clip.input(1));
    if (!v) return false;
    low = *v;
  }
  if (clip.input_size() > 2 && !clip.input(2).empty()) {
    const auto v = scalar(g, clip.input(2));
    if (!v) return false;
    high = *v;
  }
  return !(low > high);
}

// The guide: Concat(src, ReduceMean(src) over the channels) along the channels.
bool match_guide(const ModelGraph& g, const std::string& value, TailMatch& tail) {
  // An absent axis reads as 0, which channel_axis turns down. The order of the inputs matters too:
  // the frame's channels come first and the mean last, as the coefficients are multiplied channel
  // by channel.
  const auto* concat = g.producer(value);
  if (!is_op(concat, "Concat") || !only_attributes(*concat, {"axis"}) ||
      !channel_axis(int_attribute(*concat, "axis").value_or(0)) || concat->input_size() != 2 ||
      concat->input(0) != "src") {
    return false;
  }
  const auto* mean = g.producer(concat->input(1));
  // keepdims must be 1, its default, so that the mean keeps a channel dimension of 1 and can be
  // concatenated with src.
  if (!is_op(mean, "ReduceMean") || mean->input_size() < 1 || mean->input(0) != "src" ||
      !only_attributes(*mean, {"axes", "keepdims", "noop_with_empty_axes"}) ||
      int_attribute(*mean, "keepdims").value_or(1) != 1 ||
      int_attribute(*mean, "noop_with_empty_axes").value_or(0) != 0) {
    return false;
  }
  const auto axes = ints_operand(g, *mean, "axes", 18, 1);
  if (!axes || axes->size() != 1 || !channel_axis((*axes)[0])) return false;
  tail.nodes.insert(concat);
  tail.nodes.insert(mean);
  return true;
}

// One coefficient upsampling: a linear Resize by sizes (no scales).
bool match_upsampling(const ModelGraph& g, const onnx::NodeProto* resize, std::string& low,
                      std::string& sizes, ResizeCoordinates& coordinates, std::string& why) {
  if (!is_op(resize, "Resize") || !linear_resize(g, *resize, coordinates, why)) return false;
  if (resize->input_size() != 4 || resize->input(3).empty()) return false;
  // Resize takes its size from either scales or sizes. The scales input may be wired up, but then
  // it must be a constant with no elements.
  if (!resize->input(2).empty()) {
    const auto scales = g.constant(resize->input(2));
    if (!scales || scales->size() != 0) return false;
  }
  low = resize->input(0);
  sizes = resize->input(3);
  return true;
}

// out = A * guide + b, either operand order.
bool match_affine(const ModelGraph& g, const std::string& value, TailMatch& tail,
                  std::string& why) {
  // Tries the operands of Add and Mul in both orders. For Add(b, Mul(guide, A)), m = 0 finds no
  // Mul behind b and moves on; m = 1 finds it and takes b from input 0. Then a = 0 fails because A
  // is not the guide, and a = 1 matches.
  const auto* add = g.producer(value);
  if (!is_op(add, "Add") || add->attribute_size() != 0 || add->input_size() != 2) return false;
  for (int m = 0; m < 2; ++m) {
    const auto* mul = g.producer(add->input(m));
    const auto* b_resize = g.producer(add->input(1 - m));
    if (!is_op(mul, "Mul") || mul->attribute_size() != 0 || mul->input_size() != 2) continue;
    for (int a = 0; a < 2; ++a) {
      const auto* a_resize = g.producer(mul->input(a));
      if (!match_guide(g, mul->input(1 - a), tail)) continue;
      // Once the guide is found the roles of the other operands are fixed, so a failure here ends
      // the search instead of trying another order. The reason linear_resize gave stays in `why`;
      // it is empty when the mismatch lies elsewhere, and match_tail then fills in a general one.
      if (!match_upsampling(g, a_resize, tail.a_low, tail.a_sizes, tail.rule.a_coordinates, why) ||
          !match_upsampling(g, b_resize, tail.b_low, tail.b_sizes, tail.rule.b_coordinates, why)) {
        return false;
      }
      tail.nodes.insert({add, mul, a_resize, b_resize});
      return true;
    }
  }
  return false;
}

// fgr = Clip(residual + src): the colour output, when the model has one of that form.
void match_foreground(const ModelGraph& g, const onnx::NodeProto& split, TailMatch& tail) {
  // An early return leaves has_foreground and the node set untouched, so the branch stays out of
  // the tail. clip_bounds may already have written the bounds by then, so they mean something only
  // together with has_foreground.
  const auto* clip = g.producer("fgr");
  if (!is_op(clip, "Clip") || clip->input_size() < 1) return;
  const auto* add = g.producer(clip->input(0));
  if (!is_op(add, "Add") || add->attribute_size() != 0 || add->input_size() != 2) return;
  const bool operands = (add->input(0) == split.output(0) && add->input(1) == "src") ||
                        (add->input(1) == split.output(0) && add->input(0) == "src");
  if (!operands || !clip_bounds(g, *clip, tail.rule.foreground_low, tail.rule.foreground_high))
    return;
  tail.rule.has_foreground = true;
  tail.nodes.insert({clip, add});
}

}  // namespace

bool linear_resize(const ModelGraph& g, const onnx::NodeProto& node, ResizeCoordinates& coordinates,
                   std::string& why) {
  // Set up front so that every early return carries this reason, and cleared on success.
  why = "a Resize is not a plain bilinear one";
  if (!only_attributes(
          node, {"mode", "coordinate_transformation_mode", "cubic_coeff_a", "exclude_outside",
                 "extrapolation_value", "nearest_mode", "antialias", "keep_aspect_ratio_policy"})) {
    return false;
  }
  // An absent mode fails the comparison, which is right because ONNX's default is nearest.
  // cubic_coeff_a, nearest_mode and extrapolation_value are accepted at any value, as they have no
  // effect on linear interpolation with the two transforms accepted below.
  if (g.opset() < 11 || string_attribute(node, "mode") != "linear" ||
      int_attribute(node, "exclude_outside").value_or(0) != 0 ||
      int_attribute(node, "antialias").value_or(0) != 0 ||
      string_attribute(node, "keep_aspect_ratio_policy").value_or("stretch") != "stretch") {
    return false;
  }
  const std::string mode =
      string_attribute(node, "coordinate_transformation_mode").value_or("half_pixel");
  if (mode == "half_pixel") {
    coordinates = ResizeCoordinates::HalfPixel;
  } else if (mode == "pytorch_half_pixel") {
    coordinates = ResizeCoordinates::PytorchHalfPixel;
  } else {
    return false;
  }
  why.clear();
  return true;
}

std::optional<TailMatch> match_tail(const ModelGraph& g, std::string& why) {
  TailMatch tail;
  const auto* clip = g.producer("pha");
  if (!is_op(clip, "Clip") || clip->input_size() < 1 ||
      !clip_bounds(g, *clip, tail.rule.alpha_low, tail.rule.alpha_high)) {
    why = "pha is not a clamp";
    return std::nullopt;
  }
  const auto* split = g.producer(clip->input(0));
  // The clamp must read the second output, the single channel left after the three colour ones. If
  // the split sizes cannot be read, the empty optional compares unequal to {3, 1} and the match
  // fails.
  if (!is_op(split, "Split") || split->input_size() < 1 || split->output_size() != 2 ||
      split->output(1) != clip->input(0) || !only_attributes(*split, {"axis", "split"}) ||
      !channel_axis(int_attribute(*split, "axis").value_or(0)) ||
      ints_operand(g, *split, "split", 13, 1) != std::vector<int64_t>{3, 1}) {
    why = "pha is not the last channel of a [3, 1] split";
    return std::nullopt;
  }
  if (!match_affine(g, split->input(0), tail, why)) {
    if (why.empty()) why = "the refiner's output is not A * (src, mean) + b";
    return std::nullopt;
  }
  tail.nodes.insert({clip, split});
  match_foreground(g, *split, tail);
  why.clear();
  return tail;
}

}  // namespace alphacut::graph
