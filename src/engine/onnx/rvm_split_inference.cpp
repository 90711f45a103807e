// The split run of the RVM engine: the head's image, one run of the cut network, the fused tail.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "engine/onnx/rvm_ports.h"
#include "engine/onnx/rvm_run.h"
#include "engine/onnx/rvm_split_ends.h"
#include "engine/onnx/rvm_split_run.h"

namespace alphacut {
namespace {

// The dimensions of a CPU tensor of `expected` element type and rank 4.
Result<std::array<int64_t, 4>> coefficient_dims(const OrtValue& value,
                                                ONNXTensorElementDataType expected) {
  const std::string error = "failed to extract RVM refiner coefficients";
  const TensorFacts facts = AC_TRY_CONTEXT(tensor_facts(value), error);
  // The rank is checked before dims[0] to dims[3] are read below. The tensor must be on the CPU
  // because the tail reads the coefficients through plain pointers.
  if (facts.type != ONNX_TYPE_TENSOR || facts.element != expected || facts.dims.size() != 4 ||
      !facts.on_cpu) {
    return fail(error);
  }
  return std::array{facts.dims[0], facts.dims[1], facts.dims[2], facts.dims[3]};
}

// Both coefficient tensors viewed in place: f32 [1, 4, h, w] each, of one size.
Result<Coefficients> view_coefficients(const OrtValue& a, const OrtValue& b) {
  const auto a_dims = AC_TRY(coefficient_dims(a, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  const auto b_dims = AC_TRY(coefficient_dims(b, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  // Requiring both shapes to be equal lets one height and width describe the two tensors. Both are
  // at least 1 here, so the casts to unsigned below can't turn a negative dimension into a huge
  // size.
  if (a_dims != b_dims || a_dims[0] != 1 || a_dims[1] != 4 || a_dims[2] < 1 || a_dims[3] < 1) {
    std::string text = "RVM refiner coefficients had invalid shape [";
    for (size_t i = 0; i < 4; ++i) text += (i ? ", " : "") + std::to_string(a_dims[i]);
    return fail(text + "]");
  }
  const void* a_data = AC_TRY(tensor_data(a));
  const void* b_data = AC_TRY(tensor_data(b));
  if (a_data == nullptr || b_data == nullptr) {
    return fail("failed to extract RVM refiner coefficients");
  }
  return Coefficients{static_cast<const float*>(a_data), static_cast<const float*>(b_data),
                      static_cast<uint64_t>(a_dims[2]), static_cast<uint64_t>(a_dims[3])};
}

// The cut network's two coefficient outputs among everything a run fetched, viewed in place.
Result<Coefficients> find_coefficients(const RunOutputs& outputs,
                                       const std::vector<std::string>& names,
                                       const RvmSplitPlan& plan) {
  // The coefficients are looked up by name because the same run also returns the recurrent states,
  // so their position among the outputs is not assumed.
  const OrtValue* a = output_value(outputs, names, plan.coefficient_a);
  const OrtValue* b = output_value(outputs, names, plan.coefficient_b);
  if (a == nullptr || b == nullptr) return fail("RVM did not return its refiner coefficients");
  return view_coefficients(*a, *b);
}

// Runs head and cut network one after the other on the calling thread. The image buffer is a
// member that each run overwrites, so one object can't serve two runs at the same time.
class SplitRun final : public RvmRunStrategy {
 public:
  explicit SplitRun(RvmSplitPlan plan) : plan_(std::move(plan)) {}

  Result<RunOutputs> run(const RvmRunInputs& in, const VideoFrame& frame) override {
    // Must come before the tensor is made: filling the image may reallocate the vector, and the
    // data pointer and byte size are taken from it below.
    const HeadSize size = AC_TRY(split_head(plan_, frame, in.ratio[0], image_));
    const int64_t shape[] = {1, 3, size.height, size.width};
    const auto memory = AC_TRY(ort::cpu_memory_info());
    const auto image =
        AC_TRY(ort::tensor_over(*memory, image_.data(), image_.size() * sizeof(float), shape, 4,
                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    static constexpr int64_t kRatioShape[] = {1};
    const auto ratio = AC_TRY(ort::tensor_over(*memory, in.ratio.data(), sizeof(float), kRatioShape,
                                               1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    // Names and values are paired by position, so this list and the one below must keep the same
    // order. The ratio stays last so that a shorter count can leave it out.
    const char* input_names[] = {plan_.image_input.c_str(), "r1i", "r2i", "r3i", "r4i",
                                 rvm::kRatioInput};
    const OrtValue* inputs[] = {image.get(),       in.state[0].get(), in.state[1].get(),
                                in.state[2].get(), in.state[3].get(), ratio.get()};
    // A cut network that no longer reads the ratio has no such input, and feeding it a name it
    // doesn't know would make the run fail. Five entries are then the image and the four states.
    const size_t input_count = plan_.feeds_ratio ? 6 : 5;
    return run_session(in.session, std::span(input_names, input_count),
                       std::span(inputs, input_count), in.output_names);
  }

  Result<VideoFrame> mask(const RunOutputs& outputs, const std::vector<std::string>& names,
                          const VideoFrame& frame) override {
    return split_mask(plan_, outputs, names, frame);
  }

  Result<CutoutFrame> cutout(const RunOutputs& outputs, const std::vector<std::string>& names,
                             const VideoFrame& frame, CutoutElements elements) override {
    return split_cutout(plan_, outputs, names, frame, elements);
  }

 private:
  RvmSplitPlan plan_;
  // The head image's storage, kept from frame to frame like the whole graph's.
  std::vector<float> image_;
};

}  // namespace

Result<HeadSize> split_head(const RvmSplitPlan& plan, const VideoFrame& frame, float ratio,
                            std::vector<float>& image) {
  const auto size = head_size(plan, frame.width(), frame.height(), ratio);
  // No size means that the plan's size programs gave no usable image shape for this frame and
  // ratio; the message carries the frame's size, as the result depends on it.
  if (!size) {
    return fail("RVM working resolution could not be worked out for " +
                std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
  }
  AC_TRY(fill_head_image(frame, *size, plan.head_coordinates, plan.tail.half, image));
  return *size;
}

Result<VideoFrame> split_mask(const RvmSplitPlan& plan, const RunOutputs& outputs,
                              const std::vector<std::string>& names, const VideoFrame& frame) {
  const Coefficients coefficients = AC_TRY(find_coefficients(outputs, names, plan));
  return tail_mask(coefficients, plan.tail, frame);
}

Result<CutoutFrame> split_cutout(const RvmSplitPlan& plan, const RunOutputs& outputs,
                                 const std::vector<std::string>& names, const VideoFrame& frame,
                                 CutoutElements elements) {
  // Checked before any storage is allocated, so a run without usable coefficients fails early.
  const Coefficients coefficients = AC_TRY(find_coefficients(outputs, names, plan));
  const PlaneElement element = elements.at(true);  // the tail works at the frame's size
  auto planes = std::make_shared<CutoutPlaneStorage>();
  AC_TRY(tail_cutout(coefficients, plan.tail, frame, element, planes->bytes));
  // F16 and U16 samples both take two bytes.
  const size_t element_bytes = element == PlaneElement::F32 ? 4 : 2;
  // Taken only after tail_cutout, which resizes the storage and may move it.
  const uint8_t* base = planes->bytes.data();
  // Widened before multiplying, so the product is not computed in 32 bits. For 1920x1080 it is
  // 2073600 samples, which puts the alpha plane 3 * 2073600 * 2 = 12441600 bytes in for two-byte
  // elements.
  const size_t plane = size_t{frame.width()} * frame.height();
  const ModelPlanes foreground{base, element, 3, frame.height(), frame.width()};
  const ModelPlanes alpha{base + 3 * plane * element_bytes, element, 1, frame.height(),
                          frame.width()};
  // Both plane views point into the storage, so the cutout takes shared ownership of it. Moving
  // the shared pointer leaves the bytes where they are, and the views stay valid.
  return CutoutFrame{frame.width(), frame.height(), frame.timestamp(),
                     foreground,    alpha,          std::shared_ptr<const void>(std::move(planes))};
}

std::unique_ptr<RvmRunStrategy> split_run(RvmSplitPlan plan) {
  return std::make_unique<SplitRun>(std::move(plan));
}

}  // namespace alphacut
