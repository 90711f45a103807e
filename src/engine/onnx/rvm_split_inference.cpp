// A split run of RvmOnnxEngine: the head's image, one run of the cut network, the fused tail.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "engine/onnx/downsample_ratio.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_ports.h"
#include "engine/onnx/rvm_split_ends.h"

namespace alphacut {
namespace {

using ort::api;
using ort::check;

size_t output_index(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// The dimensions of a CPU tensor of `expected` element type and rank 4.
Result<std::array<int64_t, 4>> coefficient_dims(const OrtValue& value,
                                                ONNXTensorElementDataType expected) {
  const std::string error = "failed to extract RVM refiner coefficients";
  ONNXType type = ONNX_TYPE_UNKNOWN;
  AC_TRY_CONTEXT(check(api()->GetValueType(&value, &type)), error);
  if (type != ONNX_TYPE_TENSOR) return fail(error);
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorTypeAndShape(&value, &raw)), error);
  const ort::TensorInfoPtr info(raw);
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  AC_TRY_CONTEXT(check(api()->GetTensorElementType(info.get(), &actual)), error);
  size_t rank = 0;
  AC_TRY_CONTEXT(check(api()->GetDimensionsCount(info.get(), &rank)), error);
  const OrtMemoryInfo* memory = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorMemoryInfo(&value, &memory)), error);
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  if (memory != nullptr) api()->MemoryInfoGetDeviceType(memory, &device);
  if (actual != expected || rank != 4 || device != OrtMemoryInfoDeviceType_CPU) return fail(error);
  std::array<int64_t, 4> dims{};
  AC_TRY_CONTEXT(check(api()->GetDimensions(info.get(), dims.data(), 4)), error);
  return dims;
}

// Both coefficient tensors viewed in place: f32 [1, 4, h, w] each, of one size.
Result<Coefficients> view_coefficients(const OrtValue& a, const OrtValue& b) {
  const auto a_dims = AC_TRY(coefficient_dims(a, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  const auto b_dims = AC_TRY(coefficient_dims(b, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  if (a_dims != b_dims || a_dims[0] != 1 || a_dims[1] != 4 || a_dims[2] < 1 || a_dims[3] < 1) {
    std::string text = "RVM refiner coefficients had invalid shape [";
    for (size_t i = 0; i < 4; ++i) text += (i ? ", " : "") + std::to_string(a_dims[i]);
    return fail(text + "]");
  }
  void* a_data = nullptr;
  void* b_data = nullptr;
  AC_TRY(check(api()->GetTensorMutableData(const_cast<OrtValue*>(&a), &a_data)));
  AC_TRY(check(api()->GetTensorMutableData(const_cast<OrtValue*>(&b), &b_data)));
  if (a_data == nullptr || b_data == nullptr) {
    return fail("failed to extract RVM refiner coefficients");
  }
  return Coefficients{static_cast<const float*>(a_data), static_cast<const float*>(b_data),
                      static_cast<uint64_t>(a_dims[2]), static_cast<uint64_t>(a_dims[3])};
}

TailRule tail_rule(const RvmSplitPlan& plan) {
  return TailRule{plan.a_coordinates,  plan.b_coordinates,   plan.alpha_low, plan.alpha_high,
                  plan.foreground_low, plan.foreground_high, plan.half};
}

// The cut network's two coefficient outputs among everything a run fetched, viewed in place.
Result<Coefficients> find_coefficients(const std::vector<ort::ValuePtr>& outputs,
                                       const std::vector<std::string>& names,
                                       const RvmSplitPlan& plan) {
  const size_t a = output_index(names, plan.coefficient_a);
  const size_t b = output_index(names, plan.coefficient_b);
  if (a >= outputs.size() || b >= outputs.size() || !outputs[a] || !outputs[b]) {
    return fail("RVM did not return its alpha output");
  }
  return view_coefficients(*outputs[a], *outputs[b]);
}

}  // namespace

Result<std::vector<ort::ValuePtr>> RvmOnnxEngine::run_split(const VideoFrame& frame) {
  const RvmSplitPlan& plan = *split_;
  if (downsample_ratio_pending_) {
    downsample_ratio_value_[0] = automatic_downsample_ratio(frame.width(), frame.height());
  }
  const auto size = head_size(plan, frame.width(), frame.height(), downsample_ratio_value_[0]);
  if (!size) {
    return fail("RVM working resolution could not be worked out for " +
                std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
  }
  const int64_t shape[] = {1, 3, size->height, size->width};
  const auto memory = AC_TRY(ort::cpu_memory_info());
  AC_TRY(fill_head_image(frame, *size, plan.head_coordinates, plan.half, image_f32_));
  const auto image =
      AC_TRY(ort::tensor_over(*memory, image_f32_.data(), image_f32_.size() * sizeof(float), shape,
                              4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  static constexpr int64_t kRatioShape[] = {1};
  const auto ratio = AC_TRY(ort::tensor_over(*memory, downsample_ratio_value_.data(), sizeof(float),
                                             kRatioShape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  const char* input_names[] = {plan.image_input.c_str(), "r1i", "r2i", "r3i", "r4i",
                               rvm::kRatioInput};
  const OrtValue* inputs[] = {image.get(),
                              recurrent_state_[0].get(),
                              recurrent_state_[1].get(),
                              recurrent_state_[2].get(),
                              recurrent_state_[3].get(),
                              ratio.get()};
  const size_t input_count = plan.feeds_ratio ? 6 : 5;
  std::vector<const char*> output_names;
  for (const auto& name : output_names_) output_names.push_back(name.c_str());
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  Status ran = check(api()->Run(session_.get(), nullptr, input_names, inputs, input_count,
                                output_names.data(), output_names.size(), raw.data()));
  std::vector<ort::ValuePtr> outputs;
  for (OrtValue* value : raw) outputs.emplace_back(value);
  AC_TRY(std::move(ran));
  return outputs;
}

Result<VideoFrame> RvmOnnxEngine::split_mask(const VideoFrame& frame) {
  auto outputs = AC_TRY(run_split(frame));
  const Coefficients coefficients = AC_TRY(find_coefficients(outputs, output_names_, *split_));
  const TailRule rule = tail_rule(*split_);
  VideoFrame mask = AC_TRY(tail_mask(coefficients, rule, frame));
  AC_TRY(take_state(outputs));
  return mask;
}

namespace {
struct CutoutPlaneBytes {
  PixelBytes bytes;
};
}  // namespace

Result<CutoutFrame> RvmOnnxEngine::split_cutout(const VideoFrame& frame) {
  auto outputs = AC_TRY(run_split(frame));
  const Coefficients coefficients = AC_TRY(find_coefficients(outputs, output_names_, *split_));
  const TailRule rule = tail_rule(*split_);
  const PlaneElement element = cutout_element(true);  // the tail works at the frame's size
  auto planes = std::make_shared<CutoutPlaneBytes>();
  AC_TRY(tail_cutout(coefficients, rule, frame, element, planes->bytes));
  AC_TRY(take_state(outputs));
  const size_t element_bytes = element == PlaneElement::F32 ? 4 : 2;
  const uint8_t* base = planes->bytes.data();
  const size_t plane = size_t{frame.width()} * frame.height();
  const ModelPlanes foreground{base, element, 3, frame.height(), frame.width()};
  const ModelPlanes alpha{base + 3 * plane * element_bytes, element, 1, frame.height(),
                          frame.width()};
  return CutoutFrame{frame.width(), frame.height(), frame.timestamp(),
                     foreground,    alpha,          std::shared_ptr<const void>(std::move(planes))};
}

}  // namespace alphacut
