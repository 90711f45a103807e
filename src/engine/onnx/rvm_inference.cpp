// The whole-graph run of the RVM engine: the image tensor at the frame's size, one model run, the
// alpha to a mask or the "fgr" and "pha" planes to a cutout.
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
#include "engine/onnx/rvm_run.h"
#include "frame/pixel_bytes.h"

namespace alphacut {
namespace {

// A tensor whose elements must be `expected` and which must lie in CPU memory; failures come under
// `extract_error`.
Status require_cpu_elements(const TensorFacts& facts, ONNXTensorElementDataType expected,
                            const std::string& extract_error) {
  if (facts.element != expected) {
    return fail(
        Error(extract_error)
            .with_cause(Error("Cannot extract Tensor<" + ort::element_type_name(expected) +
                              "> from Tensor<" + ort::element_type_name(facts.element) + ">")));
  }
  if (!facts.on_cpu) {
    return fail(Error(extract_error).with_cause(Error("tensor is not in CPU memory")));
  }
  return {};
}

// What an output of the engine's precision is checked against, and the message its failures
// come under ("failed to extract RVM fp32 alpha output").
struct Extraction {
  std::string error;
  ONNXTensorElementDataType expected;
};
Extraction extraction(RvmPrecision precision, const char* output) {
  const bool f32 = precision == RvmPrecision::F32;
  return {std::string("failed to extract RVM ") + (f32 ? "fp32 " : "fp16 ") + output + " output",
          f32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16};
}

// Height and width of an alpha of shape [1, 1, h, w] with h, w >= 1.
Result<std::pair<uint64_t, uint64_t>> alpha_size(const std::vector<int64_t>& dims) {
  if (dims.size() != 4) {
    return fail(Error("RVM alpha output was not a 4D tensor")
                    .with_cause(Error("ShapeError/IncompatibleShape: incompatible shapes")));
  }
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
  const auto [extract_error, expected] = extraction(precision, "alpha");
  const TensorFacts facts = AC_TRY_CONTEXT(tensor_facts(value), extract_error);
  if (facts.type != ONNX_TYPE_TENSOR) {
    return fail(Error(extract_error)
                    .with_cause(Error("Cannot extract Tensor<" + ort::element_type_name(expected) +
                                      "> from " + ort::value_type_name(facts.type))));
  }
  AC_TRY(require_cpu_elements(facts, expected, extract_error));
  const auto [height, width] = AC_TRY(alpha_size(facts.dims));
  const void* data = AC_TRY_CONTEXT(tensor_data(value), extract_error);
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
  auto planes = std::make_shared<CutoutPlaneStorage>();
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
  const auto [extract_error, expected] = extraction(precision, "foreground");
  const TensorFacts facts = AC_TRY_CONTEXT(tensor_facts(value), extract_error);
  if (facts.type != ONNX_TYPE_TENSOR) {
    return fail(
        Error(extract_error).with_cause(Error("value was a " + ort::value_type_name(facts.type))));
  }
  AC_TRY(require_cpu_elements(facts, expected, extract_error));
  const std::vector<int64_t>& dims = facts.dims;
  const size_t rank = dims.size();
  if (rank != 4 || dims[0] != 1 || dims[1] != 3 || dims[2] < 1 || dims[3] < 1) {
    std::string text = "RVM foreground output had invalid shape [";
    for (size_t i = 0; i < rank && i < 4; ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return fail(text + (rank > 4 ? ", ...]" : "]"));
  }
  void* data = AC_TRY_CONTEXT(tensor_data(value), extract_error);
  if (data == nullptr) return fail(Error(extract_error).with_cause(Error("tensor has no data")));
  return ModelPlanes{data, precision == RvmPrecision::F32 ? PlaneElement::F32 : PlaneElement::F16,
                     3, static_cast<uint64_t>(dims[2]), static_cast<uint64_t>(dims[3])};
}

class WholeGraphRun final : public RvmRunStrategy {
 public:
  explicit WholeGraphRun(RvmPrecision precision) : precision_(precision) {}

  Result<RunOutputs> run(const RvmRunInputs& in, const VideoFrame& frame) override {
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
    static constexpr int64_t kRatioShape[] = {1};
    const auto ratio = AC_TRY(ort::tensor_over(*memory, in.ratio.data(), sizeof(float), kRatioShape,
                                               1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    const OrtValue* inputs[rvm::kInputCount] = {image.get(),       in.state[0].get(),
                                                in.state[1].get(), in.state[2].get(),
                                                in.state[3].get(), ratio.get()};
    return run_session(in.session, rvm::kInputNames, inputs, in.output_names);
  }

  Result<VideoFrame> mask(const RunOutputs& outputs, const std::vector<std::string>& names,
                          const VideoFrame& frame) override {
    const OrtValue* alpha = output_value(outputs, names, rvm::kAlphaOutput);
    if (alpha == nullptr) return fail("RVM did not return its alpha output");
    return mask_from_alpha(*alpha, precision_, frame);
  }

  Result<CutoutFrame> cutout(const RunOutputs& outputs, const std::vector<std::string>& names,
                             const VideoFrame& frame, CutoutElements elements) override {
    const OrtValue* pha = output_value(outputs, names, rvm::kAlphaOutput);
    const OrtValue* fgr = output_value(outputs, names, rvm::kForegroundOutput);
    if (pha == nullptr) return fail("RVM did not return its alpha output");
    if (fgr == nullptr) return fail("RVM did not return its foreground output");
    ModelPlanes alpha = AC_TRY(view_finite_alpha(*pha));
    ModelPlanes foreground = AC_TRY(view_foreground(*fgr, precision_));
    const bool at_frame_size = foreground.width == frame.width() &&
                               foreground.height == frame.height() &&
                               alpha.width == frame.width() && alpha.height == frame.height();
    auto storage = AC_TRY(copy_planes(foreground, alpha, elements.at(at_frame_size)));
    return CutoutFrame{frame.width(), frame.height(), frame.timestamp(),
                       foreground,    alpha,          std::move(storage)};
  }

 private:
  Result<ModelPlanes> view_finite_alpha(const OrtValue& value) const {
    if (precision_ == RvmPrecision::F32) {
      const auto plane = AC_TRY(view_alpha<float>(value, precision_));
      AC_TRY(require_finite(plane));
      return ModelPlanes{plane.values.data(), PlaneElement::F32, 1, plane.height, plane.width};
    }
    const auto plane = AC_TRY(view_alpha<uint16_t>(value, precision_));
    AC_TRY(require_finite(plane));
    return ModelPlanes{plane.values.data(), PlaneElement::F16, 1, plane.height, plane.width};
  }

  RvmPrecision precision_;
  // The image tensor's storage, kept from frame to frame: refilled in place while the frame size
  // stays, instead of a fresh frame-sized allocation per frame. Only the run reads it.
  std::vector<float> image_f32_;
  std::vector<uint16_t> image_f16_;
};

}  // namespace

std::unique_ptr<RvmRunStrategy> whole_graph_run(RvmPrecision precision) {
  return std::make_unique<WholeGraphRun>(precision);
}

}  // namespace alphacut
