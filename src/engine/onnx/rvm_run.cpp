/*
 * Wraps the ONNX Runtime calls that run a session and inspect what it returns, turning their
 * statuses into the engine's errors. Outputs come back owned, in the order of the requested names,
 * so the index of a name also finds its value. That value can then be asked for its type and
 * shape, and its data viewed in place.
 */
#include "engine/onnx/rvm_run.h"

namespace alphacut {

using ort::api;
using ort::check;

Result<RunOutputs> run_session(OrtSession& session, std::span<const char* const> input_names,
                               std::span<const OrtValue* const> inputs,
                               const std::vector<std::string>& output_names) {
  std::vector<const char*> names;
  for (const auto& name : output_names) names.push_back(name.c_str());
  std::vector<OrtValue*> raw(names.size(), nullptr);
  Status ran = check(api()->Run(&session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                names.data(), names.size(), raw.data()));
  // Take ownership of whatever the runtime handed back before looking at the status.
  RunOutputs outputs;
  for (OrtValue* value : raw) outputs.emplace_back(value);
  // Returning only now lets `outputs` release whatever a failed run had already produced.
  AC_TRY(std::move(ran));
  return outputs;
}

size_t output_index(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

const OrtValue* output_value(const RunOutputs& outputs, const std::vector<std::string>& names,
                             std::string_view name) {
  const size_t index = output_index(names, name);
  // One bound covers both an absent name, whose index is names.size(), and a list of outputs
  // shorter than the names.
  return index < outputs.size() ? outputs[index].get() : nullptr;
}

Result<TensorFacts> tensor_facts(const OrtValue& value) {
  TensorFacts facts;
  AC_TRY(check(api()->GetValueType(&value, &facts.type)));
  // A non-tensor has no shape to ask for: the element type stays undefined and the dimensions
  // empty.
  if (facts.type != ONNX_TYPE_TENSOR) return facts;
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  AC_TRY(check(api()->GetTensorTypeAndShape(&value, &raw_info)));
  const ort::TensorInfoPtr info(raw_info);
  AC_TRY(check(api()->GetTensorElementType(info.get(), &facts.element)));
  size_t rank = 0;
  AC_TRY(check(api()->GetDimensionsCount(info.get(), &rank)));
  facts.dims.resize(rank);
  if (rank > 0) AC_TRY(check(api()->GetDimensions(info.get(), facts.dims.data(), rank)));
  const OrtMemoryInfo* memory = nullptr;
  AC_TRY(check(api()->GetTensorMemoryInfo(&value, &memory)));
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  // Without memory information the value counts as lying in CPU memory.
  if (memory != nullptr) api()->MemoryInfoGetDeviceType(memory, &device);
  facts.on_cpu = device == OrtMemoryInfoDeviceType_CPU;
  return facts;
}

Result<void*> tensor_data(const OrtValue& value) {
  void* data = nullptr;
  // The C API takes a mutable value even for reading, hence the cast.
  AC_TRY(check(api()->GetTensorMutableData(const_cast<OrtValue*>(&value), &data)));
  return data;
}

}  // namespace alphacut
