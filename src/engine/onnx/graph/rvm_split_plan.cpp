// Finds the RVM head and the refiner's tail in a model graph and builds the network between them.
#include "engine/onnx/rvm_split_plan.h"

#include <cmath>
#include <limits>

#include "base/regular_file.h"
#include "engine/onnx/graph/cut_network.h"
#include "engine/onnx/graph/model_graph.h"
#include "engine/onnx/graph/size_lowering.h"
#include "engine/onnx/graph/tail_match.h"

namespace alphacut {
namespace {

using graph::ModelGraph;

const char* const kStateInputs[] = {"r1i", "r2i", "r3i", "r4i"};
const char* const kStateOutputs[] = {"r1o", "r2o", "r3o", "r4o"};

// Returns -1 for a missing value and for a non-tensor alike. ONNX element types start at 0, so a
// negative result is the test for "not a tensor".
int32_t tensor_type(const onnx::ValueInfoProto* info) {
  if (info == nullptr || !info->type().has_tensor_type()) return -1;
  return info->type().tensor_type().elem_type();
}

// The RVM contract, as the whole graph would check it: otherwise that path reports the fault.
bool contract_holds(const ModelGraph& g, bool foreground, std::string& why) {
  const int32_t src = tensor_type(g.input_info("src"));
  if (src != onnx::TensorProto::FLOAT && src != onnx::TensorProto::FLOAT16) {
    why = "src is not an f32 or f16 tensor input";
    return false;
  }
  for (const char* name : kStateInputs) {
    if (tensor_type(g.input_info(name)) < 0) {
      why = std::string(name) + " is not a tensor input";
      return false;
    }
  }
  if (tensor_type(g.input_info("downsample_ratio")) != onnx::TensorProto::FLOAT) {
    why = "downsample_ratio is not an f32 tensor input";
    return false;
  }
  for (const char* name : kStateOutputs) {
    if (tensor_type(g.output_info(name)) < 0) {
      why = std::string(name) + " is not a tensor output";
      return false;
    }
  }
  if (tensor_type(g.output_info("pha")) < 0) {
    why = "pha is not a tensor output";
    return false;
  }
  // A missing "fgr" gives -1, and `src` is known to be FLOAT or FLOAT16 by now, so this one
  // comparison covers both absence and a differing type.
  if (foreground && tensor_type(g.output_info("fgr")) != src) {
    why = "fgr is not a tensor output of the image's type";
    return false;
  }
  return true;
}

// The sample frames on which a program's results are checked: odd and even, landscape and
// portrait, every ratio class.
struct Sample {
  int64_t height;
  int64_t width;
  float ratio;
};
// The uneven frames matter most. For 481 by 641 a quarter is 120 by 160, and four times that is
// 480 by 640, so a program that merely scales the coefficients back up is told apart from one that
// reads the frame's size.
constexpr Sample kSamples[] = {
    {1080, 1920, 0.25f}, {481, 641, 0.375f}, {1920, 1080, 0.125f}, {7, 5, 1.0f}, {480, 640, 0.5f}};

// The head: the one Resize that reads "src", whose sizes or scales the engine can work out.
bool match_head(const ModelGraph& g, RvmSplitPlan& plan, std::string& head_output,
                std::string& why) {
  const onnx::NodeProto* head = nullptr;
  for (const auto* node : g.consumers("src")) {
    // Other readers of "src" are passed over here, since the tail may use the full-size image too;
    // cut_network refuses the model if the part between still reads it.
    if (node->op_type() == "Resize" && node->domain().empty()) {
      if (head != nullptr) {
        why = "more than one Resize reads src";
        return false;
      }
      head = node;
    }
  }
  // A Resize can also read "src" through another input, so being a consumer does not prove that
  // the image is what it scales.
  if (head == nullptr || head->input(0) != "src") {
    why = "no Resize scales src";
    return false;
  }
  if (!graph::linear_resize(g, *head, plan.head_coordinates, why)) return false;
  // The image is the one tensor whose shape the head's arithmetic may use; lowering fails on a
  // Shape of anything else.
  const std::map<std::string, size_t> sources = {{"src", kSourceShape}};
  // From opset 11 Resize takes X, roi, scales and sizes in that order. An optional input is absent
  // either when the list ends before it or when its name is empty, so both are tested.
  if (head->input_size() > 2 && !head->input(2).empty()) {
    auto scales = graph::lower_size_value(g, head->input(2), sources);
    if (!scales) {
      why = "the head's scales are not understood";
      return false;
    }
    plan.head_scales = std::move(*scales);
  }
  if (head->input_size() > 3 && !head->input(3).empty()) {
    auto sizes = graph::lower_size_value(g, head->input(3), sources);
    if (!sizes) {
      why = "the head's sizes are not understood";
      return false;
    }
    plan.head_sizes = std::move(*sizes);
  }
  // A lowered program can still fail when evaluated. Running it on the samples turns that into a
  // refusal at planning time; the sizes themselves are not compared with anything here.
  for (const Sample& s : kSamples) {
    if (!head_size(plan, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height),
                   s.ratio)) {
      why = "the head's output size does not work out";
      return false;
    }
  }
  head_output = head->output(0);
  return true;
}

// Tail sizes must come out as the frame's own, whatever the coefficients' size.
bool tail_sizes_are_frame_size(const ModelGraph& g, const graph::TailMatch& tail,
                               std::string& why) {
  // Both coefficients map to one shape index, as they are taken to have the same size. The shapes
  // passed to evaluate below have to stand in the order of these indices: frame first,
  // coefficients second.
  const std::map<std::string, size_t> sources = {
      {"src", kSourceShape}, {tail.a_low, kCoefficientShape}, {tail.b_low, kCoefficientShape}};
  for (const std::string& sizes_name : {tail.a_sizes, tail.b_sizes}) {
    const auto program = graph::lower_size_value(g, sizes_name, sources);
    if (!program) {
      why = "the refiner's upsampling sizes are not understood";
      return false;
    }
    for (const Sample& s : kSamples) {
      // Stands in for the coefficients' size; the lower bound keeps a dimension from reaching zero
      // on tiny frames. For the 7 by 5 sample both sides come out as 1.
      const int64_t h = std::max<int64_t>(1, s.height / 4);
      const int64_t w = std::max<int64_t>(1, s.width / 4);
      const auto v = evaluate(*program, {{1, 3, s.height, s.width}, {1, 4, h, w}}, s.ratio);
      // The result must be the integer list of batch 1, four channels and the frame's own size,
      // for example {1, 4, 481, 641} for the second sample. Float results are refused even if
      // their values agree.
      if (!v || v->is_float || v->ints != std::vector<int64_t>{1, 4, s.height, s.width}) {
        why = "the refiner does not upsample to the frame's size";
        return false;
      }
    }
  }
  return true;
}

// Runs the checks in dependency order: parse, opset, contract, head, tail, tail sizes, then the
// cut. Each step relies on the ones before it, and the first refusal ends planning with its reason
// in `why`.
std::optional<RvmSplitPlan> plan(std::string_view bytes, bool foreground,
                                 std::optional<RvmSplitFit> fit, std::string& why) {
  onnx::ModelProto model;
  // The size is checked before the cast because ParseFromArray takes an int length.
  if (bytes.size() > kMaxModelBytes ||
      !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    why = "the model file is not an ONNX model";
    return std::nullopt;
  }
  // Keeps references into `model`, and the tail match keeps node pointers, so `model` has to stay
  // alive and unmodified until the cut is made.
  const ModelGraph g(model);
  // Resize had other inputs before opset 11, and match_head relies on the later positions. A model
  // that does not import the default domain reports 0 and is refused here as well.
  if (g.opset() < 11) {
    why = "opsets before 11 are not taken";
    return std::nullopt;
  }
  if (!contract_holds(g, foreground, why)) return std::nullopt;
  RvmSplitPlan result;
  std::string head_output;
  if (!match_head(g, result, head_output, why)) return std::nullopt;
  const auto tail = graph::match_tail(g, why);
  if (!tail) return std::nullopt;
  if (!tail_sizes_are_frame_size(g, *tail, why)) return std::nullopt;
  result.tail = tail->rule;
  // Has to follow the assignment above, which replaces the whole of result.tail.
  result.tail.half = tensor_type(g.input_info("src")) == onnx::TensorProto::FLOAT16;
  if (foreground && !tail->rule.has_foreground) {
    why = "fgr is not the refiner's colour output";
    return std::nullopt;
  }
  std::optional<graph::CropFit> crops;
  // Crop removal is optional: if no head size works out for this fit, `crops` stays empty and the
  // network is cut with its crops in place. Note the order: head_size takes width before height,
  // CropFit holds height first.
  if (fit) {
    if (const auto size = head_size(result, fit->width, fit->height, fit->ratio)) {
      crops = graph::CropFit{size->height, size->width, fit->ratio};
    }
  }
  auto cut = graph::cut_network(model, g, head_output, *tail, why, crops);
  if (!cut) return std::nullopt;
  result.crops_removed = cut->crops_removed;
  result.cut_model = std::move(cut->bytes);
  result.feeds_ratio = cut->feeds_ratio;
  result.image_input = cut->image_input;
  result.coefficient_a = cut->coefficient_a;
  result.coefficient_b = cut->coefficient_b;
  return result;
}

}  // namespace

std::optional<RvmSplitPlan> plan_rvm_split_from_bytes(std::string_view model_bytes, bool foreground,
                                                      std::string* why,
                                                      std::optional<RvmSplitFit> fit) {
  std::string reason;
  auto result = plan(model_bytes, foreground, fit, reason);
  // Written on success too, so a reason left in the caller's string by an earlier attempt does not
  // survive.
  if (why != nullptr) *why = reason;
  return result;
}

// Sets its own reason when the file cannot be read, because planning from bytes is then not
// reached.
std::optional<RvmSplitPlan> plan_rvm_split(const std::string& model_path, bool foreground,
                                           std::string* why) {
  auto bytes = read_regular_file(model_path, kMaxModelBytes, "");
  if (!bytes) {
    drop_hint_error(std::move(bytes));
    if (why != nullptr) *why = "the model file cannot be read";
    return std::nullopt;
  }
  return plan_rvm_split_from_bytes(*bytes, foreground, why);
}

}  // namespace alphacut
