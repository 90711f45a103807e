// RvmOnnxEngine::process_frame: image tensor, one model run, alpha to mask, state hand-over.
#include <string>

#include "engine/onnx/downsample_ratio.h"
#include "engine/onnx/rvm_image.h"
#include "engine/onnx/rvm_mask.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_ports.h"

namespace alphacut {
namespace {

using ort::api;
using ort::check;

// Height and width of an alpha of shape [1, 1, h, w] with h, w >= 1.
Result<std::pair<uint64_t, uint64_t>> alpha_size(const OrtTensorTypeAndShapeInfo& info) {
  size_t rank = 0;
  AC_TRY(check(api()->GetDimensionsCount(&info, &rank)));
  if (rank != 4) {
    return fail(Error("RVM alpha output was not a 4D tensor")
                    .with_cause(Error("ShapeError/IncompatibleShape: incompatible shapes")));
  }
  int64_t dims[4] = {};
  AC_TRY(check(api()->GetDimensions(&info, dims, 4)));
  if (dims[0] != 1 || dims[1] != 1 || dims[2] < 1 || dims[3] < 1) {
    std::string text = "RVM alpha output had invalid shape [";
    for (int i = 0; i < 4; ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return fail(text + "]");
  }
  return std::pair{static_cast<uint64_t>(dims[2]), static_cast<uint64_t>(dims[3])};
}

// The alpha output checked and viewed in place; the value stays owned by the run's outputs.
template <typename Element>
Result<AlphaPlane<Element>> view_alpha(const OrtValue& value, RvmPrecision precision) {
  const bool f32 = precision == RvmPrecision::F32;
  const std::string extract_error =
      std::string("failed to extract RVM ") + (f32 ? "fp32" : "fp16") + " alpha output";
  const ONNXTensorElementDataType expected =
      f32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;

  ONNXType type = ONNX_TYPE_UNKNOWN;
  AC_TRY_CONTEXT(check(api()->GetValueType(&value, &type)), extract_error);
  if (type != ONNX_TYPE_TENSOR) {
    return fail(Error(extract_error)
                    .with_cause(Error("Cannot extract Tensor<" + ort::element_type_name(expected) +
                                      "> from " + ort::value_type_name(type))));
  }
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorTypeAndShape(&value, &raw_info)), extract_error);
  const ort::TensorInfoPtr info(raw_info);
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  AC_TRY_CONTEXT(check(api()->GetTensorElementType(info.get(), &actual)), extract_error);
  if (actual != expected) {
    return fail(Error(extract_error)
                    .with_cause(Error("Cannot extract Tensor<" + ort::element_type_name(expected) +
                                      "> from Tensor<" + ort::element_type_name(actual) + ">")));
  }
  const OrtMemoryInfo* memory = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorMemoryInfo(&value, &memory)), extract_error);
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  if (memory != nullptr) api()->MemoryInfoGetDeviceType(memory, &device);
  if (device != OrtMemoryInfoDeviceType_CPU) {
    return fail(Error(extract_error).with_cause(Error("tensor is not in CPU memory")));
  }
  const auto [height, width] = AC_TRY(alpha_size(*info));
  void* data = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorMutableData(const_cast<OrtValue*>(&value), &data)),
                 extract_error);
  if (data == nullptr) return fail(Error(extract_error).with_cause(Error("tensor has no data")));
  // The runtime sized the buffer from these dimensions; their product fits in memory.
  const std::span<const Element> values(static_cast<const Element*>(data), height * width);
  return AlphaPlane<Element>{values, height, width};
}

Result<VideoFrame> mask_from_alpha(const OrtValue& alpha, RvmPrecision precision,
                                   const VideoFrame& frame) {
  if (precision == RvmPrecision::F32) {
    return rvm_mask(AC_TRY(view_alpha<float>(alpha, precision)), frame);
  }
  return rvm_mask(AC_TRY(view_alpha<uint16_t>(alpha, precision)), frame);
}

size_t find_output(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

}  // namespace

Result<std::vector<ort::ValuePtr>> RvmOnnxEngine::run(const OrtMemoryInfo& memory,
                                                      OrtValue* image) {
  static constexpr int64_t kRatioShape[] = {1};
  const auto ratio = AC_TRY(ort::tensor_over(memory, downsample_ratio_value_.data(), sizeof(float),
                                             kRatioShape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  const OrtValue* inputs[rvm::kInputCount] = {image,
                                              recurrent_state_[0].get(),
                                              recurrent_state_[1].get(),
                                              recurrent_state_[2].get(),
                                              recurrent_state_[3].get(),
                                              ratio.get()};
  std::vector<const char*> output_names;
  for (const auto& name : output_names_) output_names.push_back(name.c_str());
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  Status ran = check(api()->Run(session_.get(), nullptr, rvm::kInputNames, inputs, rvm::kInputCount,
                                output_names.data(), output_names.size(), raw.data()));
  // Take ownership of whatever the runtime handed back before looking at the status.
  std::vector<ort::ValuePtr> outputs;
  for (OrtValue* value : raw) outputs.emplace_back(value);
  AC_TRY(std::move(ran));
  return outputs;
}

Result<VideoFrame> RvmOnnxEngine::process_frame(const VideoFrame& frame) {
  const int64_t shape[] = {1, 3, frame.height(), frame.width()};
  const auto memory = AC_TRY(ort::cpu_memory_info());
  ort::ValuePtr image;
  if (precision_ == RvmPrecision::F32) {
    AC_TRY(fill_rvm_image(frame, image_f32_));
    image = AC_TRY(ort::tensor_over(*memory, image_f32_.data(), image_f32_.size() * sizeof(float),
                                    shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  } else {
    AC_TRY(fill_rvm_image(frame, image_f16_));
    image =
        AC_TRY(ort::tensor_over(*memory, image_f16_.data(), image_f16_.size() * sizeof(uint16_t),
                                shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16));
  }

  if (downsample_ratio_pending_) {
    downsample_ratio_value_[0] = automatic_downsample_ratio(frame.width(), frame.height());
  }
  auto outputs = AC_TRY(run(*memory, image.get()));
  const size_t pha = find_output(output_names_, rvm::kAlphaOutput);
  if (pha == outputs.size() || !outputs[pha]) return fail("RVM did not return its alpha output");
  VideoFrame mask = AC_TRY(mask_from_alpha(*outputs[pha], precision_, frame));

  std::array<ort::ValuePtr, 4> next;
  for (size_t i = 0; i < next.size(); ++i) {
    const std::string name = rvm::kStateOutputs[i];
    const size_t index = find_output(output_names_, name);
    if (index == outputs.size() || !outputs[index]) {
      return fail("RVM did not return recurrent state output " + name);
    }
    ONNXType type = ONNX_TYPE_UNKNOWN;
    AC_TRY(check(api()->GetValueType(outputs[index].get(), &type)));
    if (type != ONNX_TYPE_TENSOR) {
      return fail(Error("RVM recurrent state output " + name + " was not a tensor")
                      .with_cause(Error("value was a " + ort::value_type_name(type))));
    }
    next[i] = std::move(outputs[index]);
  }
  // Every check passed: the old state is released and the outputs move in without a copy.
  recurrent_state_ = std::move(next);
  downsample_ratio_pending_ = false;
  return mask;
}

}  // namespace alphacut
