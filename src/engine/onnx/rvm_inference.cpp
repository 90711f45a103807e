// RvmOnnxEngine::process_frame: image tensor, one model run, alpha to mask, state hand-over.
#include <cmath>
#include <memory>
#include <string>

#include "base/checked.h"
#include "base/half_float.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"
#include "engine/onnx/downsample_ratio.h"
#include "engine/onnx/rvm_image.h"
#include "engine/onnx/rvm_mask.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_ports.h"
#include "frame/pixel_bytes.h"

namespace alphacut {
namespace {

using ort::api;
using ort::check;

// The shape and type of a tensor `value` whose elements must be `expected` and which must lie in
// CPU memory; failures come under `extract_error`.
Result<ort::TensorInfoPtr> cpu_tensor_info(const OrtValue& value,
                                           ONNXTensorElementDataType expected,
                                           const std::string& extract_error) {
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorTypeAndShape(&value, &raw_info)), extract_error);
  ort::TensorInfoPtr info(raw_info);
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
  return info;
}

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
  const ort::TensorInfoPtr info = AC_TRY(cpu_tensor_info(value, expected, extract_error));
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

// Where a cutout frame's planes live once copied out of the runtime's outputs. The frame waits for
// the writer's workers while the model runs again; kept in the runtime's memory it would pin its
// blocks between the next runs' tensors and fragment the heap the model reuses (measured: the
// peak grew by half a gigabyte at 1080p). Frame-sized blocks come from the large-block cache.
struct CutoutPlanes {
  PixelBytes bytes;
};

size_t plane_bytes(const ModelPlanes& planes, PlaneElement element) {
  // The runtime sized these tensors from the same dimensions; the product fits in memory.
  return static_cast<size_t>(planes.channels * planes.height * planes.width) *
         (element == PlaneElement::F32 ? 4 : 2);
}

AC_VECTOR_CLONES void fractions_of_floats(const float* __restrict in, uint16_t* __restrict out,
                                          size_t count) {
  for (size_t x = 0; x < count; ++x) out[x] = fraction16(in[x]);
}

void fractions_of_halves(const uint16_t* __restrict in, uint16_t* __restrict out, size_t count) {
  for (size_t x = 0; x < count; ++x) out[x] = fraction16(half_to_float(in[x]));
}

// `planes` into `to`, as they are or as 16-bit fractions (U16), in row bands.
void copy_plane_values(const ModelPlanes& planes, PlaneElement into, uint8_t* to) {
  if (into == planes.element) {
    copy_in_bands(static_cast<const uint8_t*>(planes.data), to, plane_bytes(planes, into));
    return;
  }
  const size_t width = planes.width;
  for_each_row_band(
      planes.channels * planes.height, kMinRowsPerBand, [&](size_t begin, size_t end) {
        uint16_t* out = reinterpret_cast<uint16_t*>(to) + begin * width;
        if (planes.element == PlaneElement::F32) {
          fractions_of_floats(static_cast<const float*>(planes.data) + begin * width, out,
                              (end - begin) * width);
        } else {
          fractions_of_halves(static_cast<const uint16_t*>(planes.data) + begin * width, out,
                              (end - begin) * width);
        }
      });
}

// Copies both planes into one block of `element` values and points the frame's planes at it.
Result<std::shared_ptr<const void>> copy_planes(ModelPlanes& foreground, ModelPlanes& alpha,
                                                PlaneElement element) {
  const size_t foreground_bytes = plane_bytes(foreground, element);
  const size_t alpha_offset = (foreground_bytes + 63) / 64 * 64;
  const auto total = checked_add<size_t>(alpha_offset, plane_bytes(alpha, element));
  if (!total) return fail("RVM cutout planes size overflowed");
  auto planes = std::make_shared<CutoutPlanes>();
  planes->bytes.resize(*total);
  uint8_t* base = planes->bytes.data();
  copy_plane_values(foreground, element, base);
  copy_plane_values(alpha, element, base + alpha_offset);
  foreground.data = base;
  foreground.element = element;
  alpha.data = base + alpha_offset;
  alpha.element = element;
  return std::shared_ptr<const void>(std::move(planes));
}

// A cutout's alpha reaches the file without the mask's quantisation, so it is checked here, with
// the mask's message.
Status require_finite(const AlphaPlane<float>& alpha) {
  bool finite = true;
  for (const float v : alpha.values) finite &= std::isfinite(v);
  return finite ? Status{} : fail("RVM alpha output contained a non-finite value");
}
Status require_finite(const AlphaPlane<uint16_t>& alpha) {
  bool finite = true;
  for (const uint16_t v : alpha.values) finite &= (v & 0x7c00u) != 0x7c00u;
  return finite ? Status{} : fail("RVM alpha output contained a non-finite value");
}

// The "fgr" output checked ([1, 3, h, w], h and w at least 1, the engine's precision, in CPU
// memory) and viewed in place.
Result<ModelPlanes> view_foreground(const OrtValue& value, RvmPrecision precision) {
  const bool f32 = precision == RvmPrecision::F32;
  const std::string extract_error =
      std::string("failed to extract RVM ") + (f32 ? "fp32" : "fp16") + " foreground output";
  const ONNXTensorElementDataType expected =
      f32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  AC_TRY_CONTEXT(check(api()->GetValueType(&value, &type)), extract_error);
  if (type != ONNX_TYPE_TENSOR) {
    return fail(
        Error(extract_error).with_cause(Error("value was a " + ort::value_type_name(type))));
  }
  const ort::TensorInfoPtr info = AC_TRY(cpu_tensor_info(value, expected, extract_error));
  size_t rank = 0;
  AC_TRY(check(api()->GetDimensionsCount(info.get(), &rank)));
  int64_t dims[4] = {};
  AC_TRY(check(api()->GetDimensions(info.get(), dims, rank < 4 ? rank : 4)));
  if (rank != 4 || dims[0] != 1 || dims[1] != 3 || dims[2] < 1 || dims[3] < 1) {
    std::string text = "RVM foreground output had invalid shape [";
    for (size_t i = 0; i < rank && i < 4; ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return fail(text + (rank > 4 ? ", ...]" : "]"));
  }
  void* data = nullptr;
  AC_TRY_CONTEXT(check(api()->GetTensorMutableData(const_cast<OrtValue*>(&value), &data)),
                 extract_error);
  if (data == nullptr) return fail(Error(extract_error).with_cause(Error("tensor has no data")));
  return ModelPlanes{data, f32 ? PlaneElement::F32 : PlaneElement::F16, 3,
                     static_cast<uint64_t>(dims[2]), static_cast<uint64_t>(dims[3])};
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

Result<std::vector<ort::ValuePtr>> RvmOnnxEngine::run_frame(const VideoFrame& frame) {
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
  return run(*memory, image.get());
}

Status RvmOnnxEngine::take_state(std::vector<ort::ValuePtr>& outputs) {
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
  return {};
}

Result<VideoFrame> RvmOnnxEngine::process_frame(const VideoFrame& frame) {
  if (split_) return split_mask(frame);
  auto outputs = AC_TRY(run_frame(frame));
  const size_t pha = find_output(output_names_, rvm::kAlphaOutput);
  if (pha == outputs.size() || !outputs[pha]) return fail("RVM did not return its alpha output");
  VideoFrame mask = AC_TRY(mask_from_alpha(*outputs[pha], precision_, frame));
  AC_TRY(take_state(outputs));
  return mask;
}

Result<CutoutFrame> RvmOnnxEngine::process_cutout(const VideoFrame& frame) {
  if (!foreground_) return fail("segmentation engine does not produce a cutout");
  if (split_) return split_cutout(frame);
  auto outputs = AC_TRY(run_frame(frame));
  const size_t pha = find_output(output_names_, rvm::kAlphaOutput);
  const size_t fgr = find_output(output_names_, rvm::kForegroundOutput);
  if (pha == outputs.size() || !outputs[pha]) return fail("RVM did not return its alpha output");
  if (fgr == outputs.size() || !outputs[fgr]) {
    return fail("RVM did not return its foreground output");
  }
  const PlaneElement element =
      precision_ == RvmPrecision::F32 ? PlaneElement::F32 : PlaneElement::F16;
  ModelPlanes alpha;
  if (precision_ == RvmPrecision::F32) {
    const auto plane = AC_TRY(view_alpha<float>(*outputs[pha], precision_));
    AC_TRY(require_finite(plane));
    alpha = {plane.values.data(), element, 1, plane.height, plane.width};
  } else {
    const auto plane = AC_TRY(view_alpha<uint16_t>(*outputs[pha], precision_));
    AC_TRY(require_finite(plane));
    alpha = {plane.values.data(), element, 1, plane.height, plane.width};
  }
  ModelPlanes foreground = AC_TRY(view_foreground(*outputs[fgr], precision_));
  const bool at_frame_size = foreground.width == frame.width() &&
                             foreground.height == frame.height() && alpha.width == frame.width() &&
                             alpha.height == frame.height();
  auto storage = AC_TRY(copy_planes(foreground, alpha, cutout_element(at_frame_size)));
  AC_TRY(take_state(outputs));
  return CutoutFrame{frame.width(), frame.height(), frame.timestamp(),
                     foreground,    alpha,          std::move(storage)};
}

}  // namespace alphacut
